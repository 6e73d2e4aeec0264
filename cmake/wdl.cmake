# wdl_library(<name> [deps...]): the library of one subsystem folder, from every .cc in it and in
# its posix/ subfolder. A folder with no sources yet gives an interface library.
function(wdl_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc
       ${CMAKE_CURRENT_SOURCE_DIR}/posix/*.cc)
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
# in the current folder, labelled "unit".
function(wdl_unit_test subsystem)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(NOT sources)
    return()
  endif()
  add_executable(unit_${subsystem} ${sources})
  target_include_directories(unit_${subsystem} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(unit_${subsystem} PRIVATE ${ARGN} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(unit_${subsystem} PROPERTIES LABELS unit DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 60)
endfunction()
