# Sourced by the scripts that build libraries from their Debian source packages into a cache
# outside the tree (tools/windows-deps.sh, tools/release-deps.sh), once per package version.
# The sourcing script sets before calling anything here:
#   cache  the cache directory (created here)
#   jobs   the parallel build jobs of each library
#   what   a word for the log: what the libraries are built for ("mingw-w64", "the release")
# and declares "versions" and "prefixes" (declare -A). It may set suffixes[<pkg>] before
# find_versions: a text added to the name of the package's cache directory, to tell its builds
# apart by what else they depend on.
declare -A suffixes
mkdir -p "$cache"
log() { echo "$(basename "$0" .sh): $*" >&2; }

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

# find_versions <pkg>...: the version of each source package into "versions", and the sources
# not built yet fetched one after the other (one apt state).
find_versions() {
  derive_sources
  apt_update_once
  local pkg
  for pkg in "$@"; do
    versions[$pkg]=$(source_version "$pkg")
    [ -n "${versions[$pkg]}" ] || { log "apt knows no source package $pkg"; exit 1; }
    [ -f "$(prefix_of "$pkg")/.built" ] || fetch "$pkg" "${versions[$pkg]}" >/dev/null
  done
}

# The cache directory of a package's build: $cache/<pkg>-<version><suffix>.
prefix_of() { echo "$cache/$1-${versions[$1]}${suffixes[$1]:-}"; }

# A short name for a build recipe (the words given), to tell cache directories apart.
recipe_tag() { echo "$*" | sha1sum | cut -c1-8; }

# build_from_source <pkg> <cmake options...>: configures, builds and installs the static library
# into prefix_of <pkg> (the version find_versions found), unless that is there already; prints
# that prefix.
build_from_source() {
  local pkg=$1; shift
  local version=${versions[$pkg]}
  local prefix; prefix=$(prefix_of "$pkg")
  if [ -f "$prefix/.built" ]; then echo "$prefix"; return 0; fi
  local src; src=$(fetch "$pkg" "$version")
  log "building $pkg $version for $what"
  local start=$SECONDS build=$src/build-wendrel
  rm -rf "$build" "$prefix"
  if [ "$pkg" = re2 ]; then regenerate_re2_tables "$src"; fi
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POLICY_DEFAULT_CMP0091=NEW "$@" >"$build.log" 2>&1 &&
  cmake --build "$build" -j "$jobs" >>"$build.log" 2>&1 &&
  cmake --install "$build" >>"$build.log" 2>&1 ||
    { log "building $pkg failed; see $build.log"; tail -20 "$build.log" >&2; exit 1; }
  rm -rf "$src"
  touch "$prefix/.built"
  log "$pkg $version built in $((SECONDS - start)) s"
  echo "$prefix"
}

# build_in_background <pkg> <command...>: runs the command, which prints the library's prefix
# (build_from_source or a wrapper of it), in the background. The libraries are built side by side:
# most of their time goes to configure checks, which compile one test at a time.
# wait_for_builds then fills "prefixes" (declare -A) by package, or exits if one failed.
build_outputs=
build_pids=()
build_in_background() {
  if [ -z "$build_outputs" ]; then
    build_outputs=$(mktemp -d)
    trap 'rm -rf "$build_outputs"' EXIT
  fi
  local pkg=$1; shift
  "$@" >"$build_outputs/$pkg" &
  build_pids+=($!)
}
wait_for_builds() {
  local failed=0 pid f
  for pid in "${build_pids[@]}"; do wait "$pid" || failed=1; done
  [ "$failed" -eq 0 ] || exit 1
  for f in "$build_outputs"/*; do prefixes[$(basename "$f")]=$(cat "$f"); done
}

# Debian's RE2 source leaves out the generated Unicode and Perl class tables; they are made again
# from the system's Unicode data (unicode-data), as the Debian package build does.
regenerate_re2_tables() {
  local src=$1
  (cd "$src" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
   python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
   python3 re2/make_unicode_groups.py >re2/unicode_groups.cc)
}

# What every build of curl here leaves out: the command-line tool, the tests and manual, every
# protocol but HTTP(S), and the libraries nothing of the agent uses (SSH, IDN, HTTP/2, brotli,
# zstd, LDAP). zlib stays, for compressed answers.
CURL_OPTIONS=(
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON
)
# libarchive as the agent reads archives: the library alone (no bsdtar, bsdcpio or bsdcat), gzip
# through zlib, and no crypto, XML, ACL, extended attribute, iconv or other compression library.
LIBARCHIVE_OPTIONS=(
  -DENABLE_TEST=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_OPENSSL=OFF
  -DENABLE_CNG=OFF -DENABLE_NETTLE=OFF -DENABLE_MBEDTLS=OFF -DENABLE_LZMA=OFF -DENABLE_BZip2=OFF
  -DENABLE_LZ4=OFF -DENABLE_ZSTD=OFF -DENABLE_LIBB2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF
  -DENABLE_ICONV=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_PCRE2POSIX=OFF -DENABLE_ACL=OFF
  -DENABLE_XATTR=OFF -DENABLE_ZLIB=ON -DENABLE_INSTALL=ON -DENABLE_WERROR=OFF
)
