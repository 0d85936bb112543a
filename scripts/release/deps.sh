#!/usr/bin/env bash
# Prepares what the release build links against that Debian 12 does not ship ready to use:
#
#  - a glibc 2.31 link root: the libc6, libc6-dev and libgcc-s1 packages of Debian 11, unpacked
#    (no chroot, no root needed). The add-on is compiled with Debian 12's toolchain and static
#    archives, and linked against this glibc, so every versioned symbol it needs exists in
#    glibc 2.31 (Debian 11) and later;
#  - static archives built from Debian 12's source packages where Debian's own cannot go into
#    a shared object (abseil, re2) or carry more than the client uses (curl); see below.
#
# Packages come from the Debian mirror through apt, checked against the archive keyring, into
# a private apt state: the system's apt configuration is neither read nor changed. Results are
# cached under $ZX_RELEASE_CACHE (default /var/tmp/zephyxdb-client-release) and reused while
# their package versions match.
#
# Prints ZX_SYSROOT=<dir>, ZX_CURL_PREFIX=<dir>, ZX_ABSL_PREFIX=<dir> and ZX_RE2_PREFIX=<dir>.
set -euo pipefail

CACHE="${ZX_RELEASE_CACHE:-/var/tmp/zephyxdb-client-release}"
MIRROR="${ZX_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
JOBS="${ZX_BUILD_JOBS:-$(nproc)}"
mkdir -p "$CACHE"
CACHE="$(cd "$CACHE" && pwd)"
log() { echo "release deps: $*" >&2; }

[ -r "$KEYRING" ] || { log "missing $KEYRING (apt-get install debian-archive-keyring)"; exit 1; }

APT="$CACHE/apt"
mkdir -p "$APT/lists/partial" "$APT/archives/partial" "$APT/etc/parts" "$APT/etc/prefs"
cat > "$APT/etc/sources.list" <<SOURCES
deb [signed-by=$KEYRING] $MIRROR bullseye main
deb-src [signed-by=$KEYRING] $MIRROR bookworm main
SOURCES
APT_OPTS=(-o "Dir::Etc::SourceList=$APT/etc/sources.list" -o "Dir::Etc::SourceParts=$APT/etc/parts"
  -o "Dir::Etc::Preferences=/dev/null" -o "Dir::Etc::PreferencesParts=$APT/etc/prefs"
  -o "Dir::State::Lists=$APT/lists" -o "Dir::Cache=$APT" -o "Dir::State::status=/dev/null"
  -o "Debug::NoLocking=1" -o "APT::Architecture=amd64" -o "APT::Architectures=amd64"
  -o "Acquire::Retries=2" -o "Acquire::http::Timeout=30" -o "APT::Sandbox::User=$(id -un)")

# A fresh index once a day at most; an unreachable mirror with a cached index still builds.
if [ -z "$(find "$APT/lists" -maxdepth 1 -name '*Release' -mmin -1440 2>/dev/null)" ]; then
  log "updating the package index from $MIRROR"
  if ! apt-get "${APT_OPTS[@]}" -qq update >&2; then
    if ls "$APT/lists/"*Release >/dev/null 2>&1; then
      log "mirror unreachable; using the cached index"
    else
      log "cannot reach $MIRROR (set ZX_DEBIAN_MIRROR to another Debian mirror)"
      exit 1
    fi
  fi
fi
candidate() { apt-cache "${APT_OPTS[@]}" policy "$1" | awk '/Candidate:/{print $2}'; }
source_version() { apt-cache "${APT_OPTS[@]}" showsrc "$1" | awk '/^Version:/{print $2; exit}'; }

# --- glibc 2.31 link root -------------------------------------------------------------------
SYS_PKGS=(libc6 libc6-dev libgcc-s1)
key=""
for p in "${SYS_PKGS[@]}"; do key+="$p=$(candidate "$p") "; done
SYSROOT="$CACHE/sysroot-bullseye"
if [ "$(cat "$SYSROOT/.packages" 2>/dev/null)" != "$key" ]; then
  log "unpacking a glibc 2.31 link root: $key"
  rm -rf "$SYSROOT" "$CACHE/debs"
  mkdir -p "$CACHE/debs" "$SYSROOT"
  (cd "$CACHE/debs" && apt-get "${APT_OPTS[@]}" -qq download "${SYS_PKGS[@]/%/}" >&2)
  for d in "$CACHE/debs"/*.deb; do dpkg-deb -x "$d" "$SYSROOT"; done
  # Absolute links (/lib64/ld-linux-x86-64.so.2 -> /lib/...) would point at the build
  # machine's files: point them inside the link root.
  find "$SYSROOT" -type l -lname '/*' | while read -r link; do
    ln -sfn "$SYSROOT$(readlink "$link")" "$link"
  done
  echo "$key" > "$SYSROOT/.packages"
fi

# --- libraries built from Debian 12 source packages -------------------------------------------
# build_source PACKAGE BUILD-FUNCTION: fetches the source package of the version in the
# bookworm index (checked against the signed index by apt), unpacks it with Debian's patches
# applied, and runs BUILD-FUNCTION in it with PREFIX set; the result is cached per version.
# Prints the prefix.
build_source() {
  local pkg="$1" build="$2" version prefix work
  version="$(source_version "$pkg")"
  [ -n "$version" ] || { log "no $pkg source package in the index"; exit 1; }
  # Keyed by the recipe too: changed build options make a new build.
  prefix="$CACHE/$pkg-$version-$(declare -f "$build" | sha256sum | cut -c1-8)"
  if [ ! -f "$prefix/.done" ]; then
    log "building $pkg $version from Debian's source package (log: $CACHE/$pkg.log)"
    work="$CACHE/src-$pkg"
    rm -rf "$work" "$prefix"
    mkdir -p "$work"
    if ! (
      set -e
      cd "$work"
      apt-get "${APT_OPTS[@]}" -qq source --download-only "$pkg=$version"
      dpkg-source --no-check -x ./*.dsc src
      cd src
      # Reproducible objects: no build date, no build path.
      SOURCE_DATE_EPOCH="$(dpkg-parsechangelog -STimestamp)"
      export SOURCE_DATE_EPOCH
      PREFIX="$prefix" "$build"
    ) > "$CACHE/$pkg.log" 2>&1; then
      tail -n 30 "$CACHE/$pkg.log" >&2
      log "building $pkg failed (full log: $CACHE/$pkg.log)"
      exit 1
    fi
    rm -rf "$work"
    touch "$prefix/.done"
  fi
  echo "$prefix"
}

PIC_FLAGS="-fPIC -ffunction-sections -fdata-sections -ffile-prefix-map=$CACHE=."
cmake_static() {
  cmake -S . -B _build -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DCMAKE_C_FLAGS="$PIC_FLAGS" -DCMAKE_CXX_FLAGS="$PIC_FLAGS" "$@"
  cmake --build _build -j "$JOBS"
  cmake --install _build
}

# abseil and re2: Debian's archives are PIE code with local-exec TLS accesses
# (R_X86_64_TPOFF32), which a shared object cannot hold. Same versions, built as PIC with
# Debian's own options (C++17 for abseil: its options.h then picks std::optional and the like,
# matching the headers gRPC was built with).
build_abseil() { cmake_static -DCMAKE_CXX_STANDARD=17 -DBUILD_TESTING=OFF -DABSL_PROPAGATE_CXX_STD=ON; }
# re2's Debian source leaves out the generated Unicode tables: its Makefile makes them from
# Debian's unicode-data package (REBUILD_TABLES=1), as Debian's own build does.
build_re2() {
  make -j"$JOBS" REBUILD_TABLES=1 CXXFLAGS="-O3 -pthread -std=c++11 $PIC_FLAGS" obj/libre2.a
  install -D -m 0644 obj/libre2.a "$PREFIX/lib/libre2.a"
}

# libcurl: Debian's libcurl.a carries krb5, LDAP, RTMP, SSH, PSL, IDN2 and HTTP/2, whose
# static archives Debian does not ship. This one has only what the client uses: HTTP/1.1,
# TLS through OpenSSL, proxies and gzip responses (zlib), and curl_getdate (HTTP dates, as in
# Retry-After); no CA bundle path (the add-on embeds its roots).
build_curl() {
  CFLAGS="-O2 $PIC_FLAGS" ./configure --quiet --prefix="$PREFIX" --disable-shared --enable-static \
    --with-pic --with-openssl --with-zlib --without-ca-bundle --without-ca-path \
    --without-ca-fallback --enable-http --enable-proxy --enable-ipv6 \
    --enable-threaded-resolver --disable-ares --disable-ftp --disable-file --disable-ldap \
    --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3 \
    --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt --disable-manual \
    --disable-ntlm --disable-ntlm-wb --disable-cookies --disable-alt-svc --disable-hsts \
    --disable-doh --disable-netrc --disable-progress-meter --disable-mime \
    --disable-unix-sockets --without-brotli --without-zstd --without-nghttp2 --without-ngtcp2 \
    --without-nghttp3 --without-quiche --without-libidn2 --without-libpsl --without-librtmp \
    --without-libssh2 --without-libssh --without-wolfssh --without-gssapi --without-libgsasl \
    --without-hyper
  make -j"$JOBS" -C lib
  make -C lib install
  make -C include install
}

ABSL_PREFIX="$(build_source abseil build_abseil)"
RE2_PREFIX="$(build_source re2 build_re2)"
CURL_PREFIX="$(build_source curl build_curl)"

echo "ZX_SYSROOT=$SYSROOT"
echo "ZX_CURL_PREFIX=$CURL_PREFIX"
echo "ZX_ABSL_PREFIX=$ABSL_PREFIX"
echo "ZX_RE2_PREFIX=$RE2_PREFIX"
