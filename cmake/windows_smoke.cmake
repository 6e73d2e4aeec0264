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
