# Cross-compiling for x86-64 Windows with Debian's mingw-w64 (POSIX thread model, for std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(WDL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${WDL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WDL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${WDL_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${WDL_MINGW_TRIPLE}-gcc-ar-posix)
set(CMAKE_RANLIB ${WDL_MINGW_TRIPLE}-gcc-ranlib-posix)

# Libraries come from the mingw sysroot and from the cache of cross-built Debian sources
# (WDL_MINGW_PREFIX, passed by ./run build-windows).
set(CMAKE_FIND_ROOT_PATH /usr/${WDL_MINGW_TRIPLE} ${WDL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
set(CMAKE_PREFIX_PATH ${WDL_MINGW_PREFIX})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WDL_MINGW_PREFIX)
