#!/usr/bin/env bash
# Builds the libraries Debian ships for mingw-w64 only as source (curl with Schannel, RE2,
# libarchive) from their Debian source packages, once per package version, into a cache outside the
# tree. Prints the install prefix that holds all three.
#   tools/windows-deps.sh <toolchain file>
# WDL_MINGW_CACHE overrides the cache directory (default ~/.cache/wendrel-mingw).
set -euo pipefail
toolchain=$1
cache=${WDL_MINGW_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/wendrel-mingw}
jobs=${WDL_JOBS:-$(nproc)}
what=mingw-w64
source "$(dirname "$0")/debian-source-libs.sh"

declare -A versions prefixes
find_versions curl re2 libarchive
build() {
  build_from_source "$@" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
}
build_in_background curl build curl "${CURL_OPTIONS[@]}" -DCURL_USE_SCHANNEL=ON \
  -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON
build_in_background re2 build re2 -DRE2_BUILD_TESTING=OFF
build_in_background libarchive build libarchive "${LIBARCHIVE_OPTIONS[@]}"
wait_for_builds
curl_prefix=${prefixes[curl]} re2_prefix=${prefixes[re2]} archive_prefix=${prefixes[libarchive]}

# libarchive always builds its DLL too and names the static library libarchive_static.a; the
# link takes static archives only (cmake/windows.cmake), so "-larchive" must find that one.
ln -sf libarchive_static.a "$archive_prefix/lib/libarchive.a"

echo "$curl_prefix;$re2_prefix;$archive_prefix"
