# The libraries of the Windows build (mingw-w64 cross build): header-only Boost and nlohmann-json
# from the build machine's Debian packages; zlib from libz-mingw-w64-dev; curl (Schannel), RE2
# and libarchive cross-built from Debian sources into WDL_MINGW_PREFIX (tools/windows-deps.sh);
# GoogleTest built from Debian's sources in /usr/src/googletest.

# The host's header-only libraries, seen through a folder of their own so the cross compiler never
# searches the rest of /usr/include.
set(WDL_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(lib boost nlohmann)
  if(NOT EXISTS /usr/include/${lib})
    message(FATAL_ERROR "/usr/include/${lib} missing: install the Debian package that ships it")
  endif()
  if(NOT EXISTS ${WDL_HOST_HEADERS}/${lib})
    file(MAKE_DIRECTORY ${WDL_HOST_HEADERS})
    file(CREATE_LINK /usr/include/${lib} ${WDL_HOST_HEADERS}/${lib} SYMBOLIC)
  endif()
endforeach()

# Windows 10 / Server 2016 and later.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
                        WIN32_LEAN_AND_MEAN)
# libstdc++'s semaphores are winpthreads' semaphores. Without a futex its default semaphore waits
# on a shared pool of condition variables that can miss a release, and every stop callback's
# removal waits on such a semaphore while another thread may be running the callback: a wait
# stopped from another thread then hung for good.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
# -O2 as the Linux build, without its debug information (a static executable with it is over
# 150 MB).
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
# Each library is compiled as a few large files (unity build): the header-only libraries, parsed
# once per file, are most of the cost of this build. Sources that define a name another source of
# their library also defines in an unnamed namespace are compiled on their own (marked in
# cmake/windows_smoke.cmake, once their folders are added).
set(CMAKE_UNITY_BUILD ON)
set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)
# gcc takes the sources a unity file includes for headers, and warns of every type of theirs with a
# field of an unnamed namespace's type, which only a header shared by several units makes a fault.
add_compile_options(-Wno-subobject-linkage)
set(WDL_UNITY_ALONE src/docker/tags.cc src/lifecycle/platform_calls.cc)
# One self-contained executable: no libstdc++, libgcc or winpthread DLLs to ship beside it.
add_link_options(-static -static-libgcc -static-libstdc++)

add_library(Boost::boost INTERFACE IMPORTED)
target_include_directories(Boost::boost SYSTEM INTERFACE ${WDL_HOST_HEADERS})
target_compile_definitions(Boost::boost INTERFACE BOOST_ALL_NO_LIB)
target_link_libraries(Boost::boost INTERFACE ws2_32 mswsock)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${WDL_HOST_HEADERS})

# Static archives only: an import library (.dll.a) beside one would make wendrel.exe need the DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
find_package(ZLIB REQUIRED)
find_package(CURL CONFIG REQUIRED)
find_package(re2 CONFIG REQUIRED)
add_library(wdl::re2 INTERFACE IMPORTED)
target_link_libraries(wdl::re2 INTERFACE re2::re2)
# pkg-config sees only the cross-built libraries; with -static the linker takes their .a files.
set(wdl_pc_dirs)
foreach(prefix ${WDL_MINGW_PREFIX})
  list(APPEND wdl_pc_dirs ${prefix}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" wdl_pc_dirs "${wdl_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${wdl_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
find_package(PkgConfig REQUIRED)
add_compile_definitions(LIBARCHIVE_STATIC)
# What the static libarchive needs after it on every link line.
set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_CXX_STANDARD_LIBRARIES} -lz -lbcrypt")

# The tests run under Wine in a scratch prefix of the build folder, made once by the first test,
# with no debug channels and no display; Mono and Gecko are never asked for.
set(WDL_WINE_ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix" "WINEDEBUG=-all"
    "WINEDLLOVERRIDES=mscoree=d\\;mshtml=d" "DISPLAY=")
add_test(NAME windows_wine_prefix COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init)
set_tests_properties(windows_wine_prefix PROPERTIES FIXTURES_SETUP wine LABELS windows
                     ENVIRONMENT "${WDL_WINE_ENVIRONMENT}")

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# Its project defines the GTest:: targets the tests link.
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
