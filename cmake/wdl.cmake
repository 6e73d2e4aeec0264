# The platform subfolder whose sources are built: windows/ for a Windows target, posix/ otherwise.
if(WIN32)
  set(WDL_PLATFORM_DIR windows)
else()
  set(WDL_PLATFORM_DIR posix)
endif()

# wdl_library(<name> [deps...]): the library of one subsystem folder, from every .cc in it and in
# its platform subfolder. A folder with no sources yet gives an interface library.
function(wdl_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc
       ${CMAKE_CURRENT_SOURCE_DIR}/${WDL_PLATFORM_DIR}/*.cc)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# wdl_unit_test(<subsystem> [deps...] [POSIX_ONLY files...] [POSIX_ONLY_TESTS patterns...]): one
# GoogleTest binary unit_<subsystem> from every *_test.cc in the current folder and its platform
# subfolder (posix/ or windows/: tests of one OS only), labelled "unit". The POSIX_ONLY files of
# the current folder are left out of the Windows build, and the tests matching POSIX_ONLY_TESTS
# (gtest patterns) are not run there (each folder says why). In the Windows build each binary is one
# test, run whole under the cross-compiling emulator (Wine), with the few POSIX calls the tests use
# for their set-up supplied by tests/support/windows_posix_shims.h.
function(wdl_unit_test subsystem)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "POSIX_ONLY;POSIX_ONLY_TESTS")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc
       ${CMAKE_CURRENT_SOURCE_DIR}/${WDL_PLATFORM_DIR}/*_test.cc)
  if(WIN32)
    foreach(file ${arg_POSIX_ONLY})
      list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    endforeach()
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(unit_${subsystem} ${sources})
  target_include_directories(unit_${subsystem} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(unit_${subsystem} PRIVATE ${arg_UNPARSED_ARGUMENTS} GTest::gmock
                        GTest::gtest_main)
  add_dependencies(wdl_unit_tests unit_${subsystem})
  if(WIN32)
    # Test sources are compiled one by one: they define fixtures of the same name in unnamed
    # namespaces.
    set_target_properties(unit_${subsystem} PROPERTIES UNITY_BUILD OFF)
    target_compile_options(unit_${subsystem} PRIVATE
                           -include ${CMAKE_SOURCE_DIR}/tests/support/windows_posix_shims.h)
    set(filter)
    if(arg_POSIX_ONLY_TESTS)
      string(REPLACE ";" ":" filter "--gtest_filter=-${arg_POSIX_ONLY_TESTS}")
    endif()
    add_test(NAME windows_unit_${subsystem} COMMAND unit_${subsystem} ${filter})
    set_tests_properties(windows_unit_${subsystem} PROPERTIES LABELS "unit;windows"
                         FIXTURES_REQUIRED wine ENVIRONMENT "${WDL_WINE_ENVIRONMENT}")
    return()
  endif()
  gtest_discover_tests(unit_${subsystem} PROPERTIES LABELS unit DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 60)
endfunction()
