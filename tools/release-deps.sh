#!/usr/bin/env bash
# Builds the static libraries of the release build that Debian's packages carry with more than the
# agent uses (OpenSSL, curl on it, libarchive) or compile for speed (RE2) from their Debian source
# packages, once per package version and recipe, into a cache outside the tree. Prints the install
# prefixes of the four, separated by ";".
#   tools/release-deps.sh
# WDL_RELEASE_CACHE overrides the cache directory (default ~/.cache/wendrel-release).
set -euo pipefail
cache=${WDL_RELEASE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/wendrel-release}
jobs=${WDL_JOBS:-$(nproc)}
what="the release build"
source "$(dirname "$0")/debian-source-libs.sh"

declare -A versions prefixes
# Compiled as the agent is in its release build: for size (its code is resident as a whole) and so
# that the link can drop what is never called.
RELEASE_CFLAGS=(-Os -ffunction-sections -fdata-sections)
build() {
  build_from_source "$@" -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DCMAKE_C_FLAGS="${RELEASE_CFLAGS[*]}" -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG
}

# OpenSSL as a TLS 1.2 and 1.3 client with the algorithms servers and certificate authorities use
# today, linked in as static libraries without loadable modules, engines or the legacy provider.
# Its algorithms sit in tables the library reaches at run time, so what is not wanted must be left
# out here: the link cannot drop it. The directory of the configuration and the certificates is
# Debian's, so that the system's openssl.cnf applies as before; the security level Debian's sets
# for every program, 2, is also the one compiled in.
OPENSSL_OPTIONS=(
  no-shared no-module no-legacy no-engine no-dso no-ui-console no-tests
  no-ssl3 no-tls1 no-tls1_1 no-dtls no-srp no-srtp no-comp no-ct no-cms
  no-ts no-ocsp no-cmp no-async no-afalgeng no-padlockeng no-capieng no-devcryptoeng no-ktls
  no-multiblock no-nextprotoneg no-dgram no-dh no-cmac
  no-aria no-bf no-blake2 no-camellia no-cast no-des no-dsa no-ec2m no-gost no-idea no-md4
  no-mdc2 no-ocb no-rc2 no-rc4 no-rc5 no-rmd160 no-scrypt no-seed no-siphash no-siv no-sm2
  no-sm3 no-sm4 no-whirlpool
  -DOPENSSL_TLS_SECURITY_LEVEL=2
)
# curl on the OpenSSL above: HTTP/1.1, through proxies, with Basic proxy authentication, the only
# kind the agent asks for; no GSS-API (Kerberos), RTMP, NTLM (this OpenSSL has no DES for it) or
# digest authentication, and none of what the agent never switches on: cookies, MIME forms,
# DNS over HTTPS, HSTS, alt-svc, .netrc, the option table and the progress meter.
RELEASE_CURL_OPTIONS=(
  -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=TRUE -DCURL_USE_GSSAPI=OFF -DUSE_LIBRTMP=OFF
  -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_CRYPTO_AUTH=ON -DCURL_DISABLE_COOKIES=ON
  -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_ALTSVC=ON
  -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_GETOPTIONS=ON -DCURL_DISABLE_PROGRESS_METER=ON
)
# Each cache directory names the recipe of its build; curl's names OpenSSL's too.
suffixes[openssl]=-$(recipe_tag "${OPENSSL_OPTIONS[@]}" "${RELEASE_CFLAGS[@]}")
suffixes[curl]=-$(recipe_tag "${CURL_OPTIONS[@]}" "${RELEASE_CURL_OPTIONS[@]}" \
  "${RELEASE_CFLAGS[@]}" "${suffixes[openssl]}")
suffixes[libarchive]=-$(recipe_tag "${LIBARCHIVE_OPTIONS[@]}" "${RELEASE_CFLAGS[@]}")
suffixes[re2]=-$(recipe_tag "${RELEASE_CFLAGS[@]}")
find_versions openssl curl libarchive re2

build_openssl() {
  local version=${versions[openssl]}
  local prefix; prefix=$(prefix_of openssl)
  if [ -f "$prefix/.built" ]; then echo "$prefix"; return 0; fi
  local src; src=$(fetch openssl "$version")
  log "building openssl $version for $what"
  local start=$SECONDS log=$cache/src/openssl-$version.log
  rm -rf "$prefix"
  (cd "$src" &&
   ./Configure linux-x86_64 --prefix="$prefix" --libdir=lib --openssldir=/usr/lib/ssl \
     "${OPENSSL_OPTIONS[@]}" "${RELEASE_CFLAGS[@]}" &&
   make -j "$jobs" build_libs && make install_dev) >"$log" 2>&1 ||
    { log "building openssl failed; see $log"; tail -20 "$log" >&2; exit 1; }
  rm -rf "$src" "$log"
  touch "$prefix/.built"
  log "openssl $version built in $((SECONDS - start)) s"
  echo "$prefix"
}

# RE2 (C++, Debian's archive is compiled for speed) with a pkg-config file as Debian's package has
# one, which the build looks for.
build_re2() {
  local prefix
  prefix=$(CXXFLAGS="${RELEASE_CFLAGS[*]}" build re2 -DRE2_BUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG) || return 1
  mkdir -p "$prefix/lib/pkgconfig"
  printf '%s\n' "prefix=$prefix" 'libdir=${prefix}/lib' 'includedir=${prefix}/include' '' \
    'Name: re2' 'Description: RE2 regular expressions' "Version: ${versions[re2]}" \
    'Cflags: -pthread -I${includedir}' 'Libs: -pthread -L${libdir} -lre2' \
    >"$prefix/lib/pkgconfig/re2.pc"
  echo "$prefix"
}

# libarchive and RE2 do not need OpenSSL; curl is built on the one above.
build_in_background libarchive build libarchive "${LIBARCHIVE_OPTIONS[@]}"
build_in_background re2 build_re2
openssl_prefix=$(build_openssl)
build_in_background curl build curl "${CURL_OPTIONS[@]}" "${RELEASE_CURL_OPTIONS[@]}" \
  -DOPENSSL_ROOT_DIR="$openssl_prefix"
wait_for_builds
echo "$openssl_prefix;${prefixes[curl]};${prefixes[libarchive]};${prefixes[re2]}"
