# wendrel.exe as a service under Wine's service manager (tests/windows/service.sh), with the
# program its roll-back test upgrades to: one that passes the self-check and fails as a service.
add_executable(fails_as_service ${CMAKE_SOURCE_DIR}/tests/windows/fails_as_service.c)
add_test(NAME windows_wendrel_service
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/service.sh "${WDL_HOST_SIM}"
                 ${CMAKE_SOURCE_DIR}/tools/pallix-sim/scenarios/demo.json
                 $<TARGET_FILE:wendrel> $<TARGET_FILE:fails_as_service>
                 ${CMAKE_CROSSCOMPILING_EMULATOR} ${CMAKE_BINARY_DIR}/wineprefix)
set_tests_properties(windows_wendrel_service PROPERTIES LABELS windows FIXTURES_REQUIRED wine
                     ENVIRONMENT "${WDL_WINE_ENVIRONMENT}" TIMEOUT 900)
