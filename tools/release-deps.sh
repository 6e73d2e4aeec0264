#!/usr/bin/env bash
# Builds the static libraries of the release build that Debian's packages carry with more than the
# agent uses (curl with OpenSSL, libarchive) from their Debian source packages, once per package
# version, into a cache outside the tree. Prints the install prefixes of both, separated by ";".
#   tools/release-deps.sh
# WDL_RELEASE_CACHE overrides the cache directory (default ~/.cache/wendrel-release).
set -euo pipefail
cache=${WDL_RELEASE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/wendrel-release}
jobs=${WDL_JOBS:-$(nproc)}
what="the release build"
source "$(dirname "$0")/debian-source-libs.sh"

declare -A versions prefixes
find_versions curl libarchive
# Compiled as the agent is in its release build, so that the link can drop what is never called.
build() {
  build_from_source "$@" -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DCMAKE_C_FLAGS="-ffunction-sections -fdata-sections"
}
# HTTP/1.1 over OpenSSL and through proxies; no GSS-API (Kerberos), no RTMP, no public suffix list.
build_in_background curl build curl "${CURL_OPTIONS[@]}" -DCURL_USE_OPENSSL=ON \
  -DCURL_USE_GSSAPI=OFF -DUSE_LIBRTMP=OFF
build_in_background libarchive build libarchive "${LIBARCHIVE_OPTIONS[@]}"
wait_for_builds
echo "${prefixes[curl]};${prefixes[libarchive]}"
