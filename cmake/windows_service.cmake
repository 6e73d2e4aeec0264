# wendrel.exe as a service under Wine's service manager (tests/windows/service.sh).
add_test(NAME windows_wendrel_service
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/service.sh "${WDL_HOST_SIM}"
                 ${CMAKE_SOURCE_DIR}/tools/pallix-sim/scenarios/demo.json
                 $<TARGET_FILE:wendrel> ${CMAKE_CROSSCOMPILING_EMULATOR} ${CMAKE_BINARY_DIR}/wineprefix)
set_tests_properties(windows_wendrel_service PROPERTIES LABELS windows FIXTURES_REQUIRED wine
                     ENVIRONMENT "${WDL_WINE_ENVIRONMENT}" TIMEOUT 900)
