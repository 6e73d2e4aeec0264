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

# wdl_unit_test(<subsystem> [deps...]): one GoogleTest binary unit_<subsystem> from every *_test.cc
# in the current folder and its platform subfolder (posix/ or windows/: tests of one OS only),
# labelled "unit". In the Windows build only the folders in WDL_WINDOWS_UNIT_TESTS are built, and
# each binary is one test, run whole under the cross-compiling emulator (Wine).
function(wdl_unit_test subsystem)
  if(WIN32 AND NOT subsystem IN_LIST WDL_WINDOWS_UNIT_TESTS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc
       ${CMAKE_CURRENT_SOURCE_DIR}/${WDL_PLATFORM_DIR}/*_test.cc)
  if(NOT sources)
    return()
  endif()
  add_executable(unit_${subsystem} ${sources})
  target_include_directories(unit_${subsystem} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(unit_${subsystem} PRIVATE ${ARGN} GTest::gmock GTest::gtest_main)
  if(WIN32)
    add_test(NAME windows_unit_${subsystem} COMMAND unit_${subsystem})
    set_tests_properties(windows_unit_${subsystem} PROPERTIES LABELS "unit;windows"
                         FIXTURES_REQUIRED wine ENVIRONMENT "${WDL_WINE_ENVIRONMENT}")
    return()
  endif()
  add_dependencies(wdl_unit_tests unit_${subsystem})
  gtest_discover_tests(unit_${subsystem} PROPERTIES LABELS unit DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 60)
endfunction()
