foreach(file ${WDL_UNITY_ALONE})
  get_filename_component(dir ${CMAKE_SOURCE_DIR}/${file} DIRECTORY)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/${file} DIRECTORY ${dir}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endforeach()
# wendrel.exe itself under Wine: the version line and the usage text.
add_test(NAME windows_wendrel_version COMMAND wendrel -version)
set_tests_properties(windows_wendrel_version PROPERTIES LABELS windows FIXTURES_REQUIRED wine
                     ENVIRONMENT "${WDL_WINE_ENVIRONMENT}"
                     PASS_REGULAR_EXPRESSION "^Wendrel ${PROJECT_VERSION} - [0-9-]+ [0-9:]+ - [0-9a-z]+")
add_test(NAME windows_wendrel_usage COMMAND wendrel -h)
set_tests_properties(windows_wendrel_usage PROPERTIES LABELS windows FIXTURES_REQUIRED wine
                     ENVIRONMENT "${WDL_WINE_ENVIRONMENT}"
                     PASS_REGULAR_EXPRESSION "Usage of [^\n]*wendrel\\.exe:\n  -account string")
# One self-contained executable: it imports system DLLs only, none of the libraries it was built
# from.
add_test(NAME windows_wendrel_self_contained
         COMMAND ${CMAKE_OBJDUMP} -p $<TARGET_FILE:wendrel>)
set_tests_properties(windows_wendrel_self_contained PROPERTIES LABELS windows
                     PASS_REGULAR_EXPRESSION "DLL Name: KERNEL32.dll"
                     FAIL_REGULAR_EXPRESSION "DLL Name: (lib|zlib|re2|curl)[^\n]*\\.dll")
# wendrel.exe -selfcheck against the simulator of the build machine's own build (WDL_HOST_SIM,
# which ./run test-windows builds and passes): HTTPS and the router WebSocket over wss:// through
# Schannel, trusting the simulator's CA.
set(WDL_HOST_SIM "" CACHE FILEPATH "pallix-sim of the build machine's build, for the self-check")
add_test(NAME windows_wendrel_selfcheck
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/selfcheck.sh "${WDL_HOST_SIM}"
                 ${CMAKE_SOURCE_DIR}/tools/pallix-sim/scenarios/demo.json
                 $<TARGET_FILE:wendrel> ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(windows_wendrel_selfcheck PROPERTIES LABELS windows FIXTURES_REQUIRED wine
                     ENVIRONMENT "${WDL_WINE_ENVIRONMENT}" TIMEOUT 400)
include(${CMAKE_SOURCE_DIR}/cmake/windows_service.cmake)
