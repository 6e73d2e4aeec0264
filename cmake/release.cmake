# The release build (./run release, in build-release/): the agent alone, compiled for size, with
# every library but the C library linked statically. OpenSSL, curl, libarchive and RE2 come from
# tools/release-deps.sh, built with only what the agent uses and for size (WDL_RELEASE_PREFIX:
# their install prefixes); zlib from Debian's static archive; libstdc++ and libgcc from the
# compiler. Shared, they brought some 40 more libraries into the process, each with pages of its
# own. Sections nothing calls are dropped at link time, and the debug information goes to a file
# beside the binary (wendrel.debug) that debuggers find through its debug link.
list(PREPEND CMAKE_PREFIX_PATH ${WDL_RELEASE_PREFIX})
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)
# pkg-config finds libarchive in its prefix first; the archives it names are found as .a files.
set(wdl_pc_dirs)
foreach(prefix ${WDL_RELEASE_PREFIX})
  list(APPEND wdl_pc_dirs ${prefix}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" wdl_pc_dirs "${wdl_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "${wdl_pc_dirs}")

# Compiled for size: the kernel maps a program's code into the process in large pieces, so that
# nearly all of it is resident however little of it runs.
foreach(lang C CXX)
  string(REPLACE "-O2" "-Os" CMAKE_${lang}_FLAGS_RELWITHDEBINFO
                 "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
endforeach()
# At -Os, gcc 12 sees uses of std::variant members it cannot follow as maybe uninitialized; the
# regular build keeps that warning.
add_compile_options(-ffunction-sections -fdata-sections -Wno-maybe-uninitialized)
# Relative relocations packed (DT_RELR): the position-independent binary's 500 kB of them shrink to
# a few kB. The compiler driver's default libraries are spelled out below, without the maths
# library it always adds: mapped, libm is 0.3 MiB resident, and the two maths functions the agent
# calls (modf, ldexp) are in the C library too, which the linker would not take from there once
# libm is on the line (the C library defines them weak).
add_link_options(-static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,-z,pack-relative-relocs
                 -nodefaultlibs)
# What the static libarchive needs after it on every link line, then those default libraries.
find_package(ZLIB REQUIRED)
set(CMAKE_CXX_STANDARD_LIBRARIES "${CMAKE_CXX_STANDARD_LIBRARIES} ${ZLIB_LIBRARIES} \
-Wl,-Bstatic -lstdc++ -Wl,-Bdynamic -lgcc -lgcc_eh -lc -lgcc -lgcc_eh")


# wdl_release_binary(<target>): moves the debug information of the linked executable into
# <file>.debug and leaves the executable without it or its symbol table.
function(wdl_release_binary target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}>
            $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
            $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
