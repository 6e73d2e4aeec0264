# wendrel.exe as a service under Wine's service manager (tests/windows/service.sh), and its
# self-upgrade as a service with the roll-back (tests/windows/service_upgrade.sh).
add_test(NAME windows_wendrel_service
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/service.sh "${WDL_HOST_SIM}"
                 ${CMAKE_SOURCE_DIR}/tools/pallix-sim/scenarios/demo.json
                 $<TARGET_FILE:wendrel> ${CMAKE_CROSSCOMPILING_EMULATOR} ${CMAKE_BINARY_DIR}/wineprefix)
set_tests_properties(windows_wendrel_service PROPERTIES LABELS windows FIXTURES_REQUIRED wine
                     ENVIRONMENT "${WDL_WINE_ENVIRONMENT}" TIMEOUT 900)

# The upgrade's new programs: the agent with a version text of its own (its version.cc takes the
# place of the library's), and two that pass the self-check and then fail as the service.
# version.cc compiled on its own in the library too, so the linker never takes the library's.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/core/version.cc DIRECTORY ${CMAKE_SOURCE_DIR}/src/core
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
add_executable(wendrel-next ${CMAKE_SOURCE_DIR}/src/main.cpp ${CMAKE_SOURCE_DIR}/src/core/version.cc)
target_compile_definitions(wendrel-next PRIVATE
  WDL_VERSION_TEXT="Wendrel ${PROJECT_VERSION}.1 - upgrade test - next")
target_link_libraries(wendrel-next PRIVATE wdl_core)
add_executable(ends-at-once ${CMAKE_SOURCE_DIR}/tests/windows/failing_new_program.cc)
target_compile_definitions(ends-at-once PRIVATE WDL_ENDS_AT_ONCE)
add_executable(never-connects ${CMAKE_SOURCE_DIR}/tests/windows/failing_new_program.cc)
add_test(NAME windows_wendrel_service_upgrade
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/service_upgrade.sh "${WDL_HOST_SIM}"
                 ${CMAKE_SOURCE_DIR}/tools/pallix-sim/scenarios/demo.json
                 $<TARGET_FILE:wendrel> ${CMAKE_CROSSCOMPILING_EMULATOR} ${CMAKE_BINARY_DIR}/wineprefix
                 $<TARGET_FILE:wendrel-next> $<TARGET_FILE:ends-at-once>
                 $<TARGET_FILE:never-connects>)
set_tests_properties(windows_wendrel_service_upgrade PROPERTIES LABELS windows
                     FIXTURES_REQUIRED wine ENVIRONMENT "${WDL_WINE_ENVIRONMENT}" TIMEOUT 900)
