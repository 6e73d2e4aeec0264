# wendrel.exe itself under Wine: the version line and the usage text.
add_test(NAME windows_wendrel_version COMMAND wendrel -version)
set_tests_properties(windows_wendrel_version PROPERTIES LABELS windows FIXTURES_REQUIRED wine
                     ENVIRONMENT "${WDL_WINE_ENVIRONMENT}"
                     PASS_REGULAR_EXPRESSION "^Wendrel ${PROJECT_VERSION} - [0-9-]+ [0-9:]+ - [0-9a-z]+")
add_test(NAME windows_wendrel_usage COMMAND wendrel -h)
set_tests_properties(windows_wendrel_usage PROPERTIES LABELS windows FIXTURES_REQUIRED wine
                     ENVIRONMENT "${WDL_WINE_ENVIRONMENT}"
                     PASS_REGULAR_EXPRESSION "Usage of [^\n]*wendrel\\.exe:\n  -account string")
