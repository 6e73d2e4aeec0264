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
mkdir -p "$cache"
log() { echo "windows-deps: $*" >&2; }

# A private apt state in the cache: deb-src entries made from this machine's own deb entries (the
# same URIs, suites and components), so the system's apt configuration stays untouched and no
# mirror name is written into the project.
apt_dir=$cache/apt
apt_opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources.list.d"
          -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
          -o APT::Sandbox::User=root -q)

derive_sources() {
  local out=$apt_dir/sources.list.d/wendrel-src.sources f
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  : >"$out.new"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # deb822 stanzas: keep those of Types deb, turned into deb-src.
    awk 'BEGIN{RS=""; ORS="\n\n"} /(^|\n)Types:[^\n]*deb([ \n]|$)/ {
           s=$0; gsub(/(^|\n)#[^\n]*/, "", s); sub(/Types:[^\n]*/, "Types: deb-src", s); print s }' \
      "$f" >>"$out.new"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    # One-line entries: "deb [opts] URI suite components..." becomes the same with deb-src.
    sed -n -E 's/^[[:space:]]*deb([[:space:]]+\[[^]]*\])?[[:space:]]+(.*)$/Types: deb-src\nURIs: \2/p' \
      "$f" | awk '/^URIs:/{split($0,a," "); printf "URIs: %s\nSuites: %s\nComponents:", a[2], a[3];
                   for(i=4;i<=length(a);i++) printf " %s", a[i]; print "\n"; next} {print}' \
      >>"$out.new"
  done
  if ! cmp -s "$out.new" "$out"; then mv "$out.new" "$out"; rm -f "$apt_dir/updated"; else rm "$out.new"; fi
  [ -s "$out" ] || { log "no deb entries found in /etc/apt to derive deb-src entries from"; exit 1; }
}

apt_update_once() {
  [ -f "$apt_dir/updated" ] && return 0
  log "reading the source package lists"
  apt-get "${apt_opts[@]}" update >&2
  touch "$apt_dir/updated"
}

# The version apt would fetch for a source package (the newest of all suites), from its .dsc name.
source_version() {
  apt-get "${apt_opts[@]}" source --print-uris "$1" 2>/dev/null |
    sed -n -E "s/^'[^']*' $1_([^ ]+)\.dsc .*/\1/p" | head -1
}

# Fetches and unpacks the source package into $cache/src/<pkg>-<version>; prints the directory.
fetch() {
  local pkg=$1 version=$2 dir=$cache/src/$1-$2
  if [ ! -f "$dir/.unpacked" ]; then
    rm -rf "$dir" "$cache/src/dl-$pkg"
    mkdir -p "$cache/src/dl-$pkg"
    (cd "$cache/src/dl-$pkg" && apt-get "${apt_opts[@]}" source --download-only "$pkg=$version" >&2 &&
     dpkg-source -x --no-check ./*.dsc "$dir" >&2)
    rm -rf "$cache/src/dl-$pkg"
    touch "$dir/.unpacked"
  fi
  echo "$dir"
}

# build <pkg> <cmake options...>: configures, builds and installs the library into
# $cache/<pkg>-<version> (the version found below), unless that is there already.
build() {
  local pkg=$1; shift
  local version=${versions[$pkg]}
  local prefix=$cache/$pkg-$version
  if [ -f "$prefix/.built" ]; then echo "$prefix"; return 0; fi
  local src; src=$(fetch "$pkg" "$version")
  log "building $pkg $version for mingw-w64"
  local start=$SECONDS
  rm -rf "$src/build-mingw" "$prefix"
  if [ "$pkg" = re2 ]; then regenerate_re2_tables "$src"; fi
  cmake -S "$src" -B "$src/build-mingw" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POLICY_DEFAULT_CMP0091=NEW "$@" >"$src/build-mingw.log" 2>&1 &&
  cmake --build "$src/build-mingw" -j "$jobs" >>"$src/build-mingw.log" 2>&1 &&
  cmake --install "$src/build-mingw" >>"$src/build-mingw.log" 2>&1 ||
    { log "building $pkg failed; see $src/build-mingw.log"; tail -20 "$src/build-mingw.log" >&2; exit 1; }
  rm -rf "$src"
  touch "$prefix/.built"
  log "$pkg $version built in $((SECONDS - start)) s"
  echo "$prefix"
}

# Debian's RE2 source leaves out the generated Unicode and Perl class tables; they are made again
# from the system's Unicode data (unicode-data), as the Debian package build does.
regenerate_re2_tables() {
  local src=$1
  (cd "$src" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
   python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
   python3 re2/make_unicode_groups.py >re2/unicode_groups.cc)
}

derive_sources
apt_update_once

# The sources are fetched one after the other (one apt state), then the three libraries are built
# side by side: most of their time goes to configure checks, which compile one test at a time.
declare -A versions
for pkg in curl re2 libarchive; do
  versions[$pkg]=$(source_version "$pkg")
  [ -n "${versions[$pkg]}" ] || { log "apt knows no source package $pkg"; exit 1; }
  [ -f "$cache/$pkg-${versions[$pkg]}/.built" ] || fetch "$pkg" "${versions[$pkg]}" >/dev/null
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
build curl -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF \
  -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=ON -DCURL_DISABLE_LDAP=ON \
  -DCURL_DISABLE_LDAPS=ON -DHTTP_ONLY=ON -DCURL_WINDOWS_SSPI=ON \
  >"$out/curl" &
pids=($!)
build re2 -DRE2_BUILD_TESTING=OFF >"$out/re2" &
pids+=($!)
build libarchive -DENABLE_TEST=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF \
  -DENABLE_CAT=OFF -DENABLE_OPENSSL=OFF -DENABLE_CNG=OFF -DENABLE_NETTLE=OFF -DENABLE_MBEDTLS=OFF \
  -DENABLE_LZMA=OFF -DENABLE_BZip2=OFF -DENABLE_LZ4=OFF -DENABLE_ZSTD=OFF -DENABLE_LIBB2=OFF \
  -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_ICONV=OFF -DENABLE_PCREPOSIX=OFF \
  -DENABLE_PCRE2POSIX=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_ZLIB=ON \
  -DENABLE_INSTALL=ON -DENABLE_WERROR=OFF >"$out/libarchive" &
pids+=($!)
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
[ "$failed" -eq 0 ] || exit 1
curl_prefix=$(cat "$out/curl") re2_prefix=$(cat "$out/re2") archive_prefix=$(cat "$out/libarchive")

# libarchive always builds its DLL too and names the static library libarchive_static.a; the
# link takes static archives only (cmake/windows.cmake), so "-larchive" must find that one.
ln -sf libarchive_static.a "$archive_prefix/lib/libarchive.a"

echo "$curl_prefix;$re2_prefix;$archive_prefix"
