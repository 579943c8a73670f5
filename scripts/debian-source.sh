# Sourced by scripts/build-deps and scripts/build-windows: builds libraries from Debian's own
# source packages, once per package version, into a cache outside the repository.
# The caller sets:
#   cache          the cache directory (src/, stamps/, build/ and the logs go there)
#   prefix         where the libraries are installed
#   cmake_common   options every library's configuration gets (a toolchain, zlib)
#   what           how the log names the build ("for Windows")

jobs="$(nproc)"
mkdir -p "$cache/src" "$cache/stamps" "$prefix/include" "$prefix/lib"

log() { echo "$(basename "$0"): $*" >&2; }

# Debian's source packages come from the same archive as the binary ones: when no source entry
# is configured, one is added beside each enabled binary entry.
ensure_source_entries() {
  if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return
  fi
  local SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  local tmp
  tmp="$(mktemp)"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$f" >>"$tmp"
    echo >>"$tmp"
  done
  if [ -s "$tmp" ]; then
    $SUDO install -m 0644 "$tmp" /etc/apt/sources.list.d/vorna-deb-src.sources
  fi
  if [ -f /etc/apt/sources.list ]; then
    sed -nE 's/^deb (.*)/deb-src \1/p' /etc/apt/sources.list >"$tmp"
    if [ -s "$tmp" ]; then $SUDO install -m 0644 "$tmp" /etc/apt/sources.list.d/vorna-deb-src.list; fi
  fi
  rm -f "$tmp"
  log "added source entries for apt; updating the package lists"
  $SUDO apt-get update -qq >&2
}

# The unpacked source of a Debian source package, fetched once per version. Prints its directory
# and nothing else on standard output.
fetch_source() {
  local pkg="$1" version dir
  version="$(apt-cache showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1)"
  if [ -z "$version" ]; then
    ensure_source_entries
    version="$(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -V | tail -1)"
  fi
  dir="$cache/src/$pkg-$version"
  if [ ! -f "$dir/.unpacked" ]; then
    rm -rf "$dir" "$cache/src/fetch-$pkg"
    mkdir -p "$cache/src/fetch-$pkg"
    (cd "$cache/src/fetch-$pkg" && apt-get source -qq "$pkg=$version" >/dev/null 2>&1) ||
      { log "could not fetch the source of $pkg $version"; exit 1; }
    local unpacked
    unpacked="$(find "$cache/src/fetch-$pkg" -mindepth 1 -maxdepth 1 -type d | head -1)"
    mv "$unpacked" "$dir"
    rm -rf "$cache/src/fetch-$pkg"
    touch "$dir/.unpacked"
  fi
  echo "$dir"
}

cmake_lib() {
  local name="$1" src="$2"
  shift 2
  local build="$cache/build/$name"
  rm -rf "$build"
  cmake -S "$src" -B "$build" -G Ninja "${cmake_common[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    "$@" >"$cache/build-$name.log" 2>&1 &&
    cmake --build "$build" -j "$jobs" >>"$cache/build-$name.log" 2>&1 &&
    cmake --install "$build" >>"$cache/build-$name.log" 2>&1 ||
    { log "building $name failed; see $cache/build-$name.log"; tail -20 "$cache/build-$name.log" >&2; exit 1; }
  rm -rf "$build"
}

# Builds a library unless this version of it is already in the prefix.
build_package() {
  local pkg="$1" src stamp
  shift
  src="$(fetch_source "$pkg")"
  stamp="$cache/stamps/$(basename "$src")"
  if [ -f "$stamp" ]; then return; fi
  log "building $(basename "$src") $what"
  cmake_lib "$pkg" "$src" "$@"
  touch "$stamp"
}

# libcurl with only HTTP and HTTPS: what talks to the middleware, its proxy, and the model
# service. The TLS library is the caller's choice.
curl_options=(
  -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DCURL_DISABLE_LDAP=ON
  -DCURL_DISABLE_LDAPS=ON -DHTTP_ONLY=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF
  -DENABLE_MANUAL=OFF -DCURL_USE_GSSAPI=OFF
)
# libarchive with only gzip-compressed tar, what plan archives are.
archive_options=(
  -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_LIBB2=OFF
  -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF
  -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF -DENABLE_CNG=OFF
  -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF
  -DENABLE_CAT=OFF -DENABLE_TEST=OFF -DENABLE_WERROR=OFF -DENABLE_ZLIB=ON
  -DPOSIX_REGEX_LIB=NONE
)
