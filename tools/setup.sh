#!/usr/bin/env bash
# Sets up everything corvael needs on a Debian 12 machine, idempotently:
#   1. Debian packages (compiler, libraries, the mipsel cross toolchain, Xvfb, Mesa, ...);
#   2. SDL3, libchdr and Dear ImGui, which Debian 12 does not ship, built from Debian's own source
#      packages of later suites into a prefix cached outside the work tree.
# Prints the prefix on its last line (for the build to pass as CORVAEL_DEPS_PREFIX).
# Every failure names the step that failed; nothing half-built is left under the final cache name.
set -euo pipefail

SDL3_VERSION=3.2.10+ds-1;   SDL3_SUITE=trixie
CHDR_VERSION=0.3.0+dfsg-1;  CHDR_SUITE=sid
IMGUI_VERSION=1.92.2b+ds-1; IMGUI_SUITE=sid

PACKAGES=(
  build-essential cmake ninja-build pkg-config git python3 dpkg-dev ca-certificates
  libtoml11-dev libfmt-dev zlib1g-dev libzstd-dev libssl-dev libwebp-dev libstb-dev libxxhash-dev
  libgtest-dev libgmock-dev
  gcc-mipsel-linux-gnu binutils-mipsel-linux-gnu
  genisoimage xdelta3
  libx11-dev libxext-dev libxrandr-dev libxcursor-dev libxfixes-dev libxi-dev libxss-dev
  libxtst-dev libxkbcommon-dev libwayland-dev wayland-protocols libdecor-0-dev
  libasound2-dev libpulse-dev libpipewire-0.3-dev
  libgl-dev libopengl-dev libegl-dev libgles-dev libdrm-dev libgbm-dev libvulkan-dev libudev-dev libdbus-1-dev
  xvfb xauth libgl1-mesa-dri libegl-mesa0 mesa-vulkan-drivers glslang-tools vulkan-validationlayers x11-apps
  libnice-dev coturn iproute2 nftables
  xdotool
  fonts-dejavu-core fonts-noto-core unicode-data
)

# The fuzz build (make fuzz) also needs clang and its libFuzzer runtime.
if [ "${CORVAEL_SETUP_FUZZ:-0}" = 1 ]; then PACKAGES+=(clang libclang-rt-14-dev); fi

CACHE_ROOT="${XDG_CACHE_HOME:-$HOME/.cache}/corvael-deps"
KEY="sdl3-${SDL3_VERSION}_chdr-${CHDR_VERSION}_imgui-${IMGUI_VERSION}_v2"
PREFIX="$CACHE_ROOT/$KEY"
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

step=""
fail() { echo "setup: FAILED at step '$step': $*" >&2; exit 1; }
trap 'rc=$?; if [ $rc -ne 0 ]; then echo "setup: FAILED at step '"'"'$step'"'"' (exit $rc)" >&2; fi' EXIT
log() { echo "setup: $*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
    fail "need root (or sudo) to run: $*"; fi
}

# Reads a long step's output, keeps all of it in the log file $2 and prints a line labelled $1
# at least every $PROGRESS_EVERY seconds while it runs: the build's own [n/N] count when there is
# one, otherwise the step's latest line; a step that prints nothing still gets a "still working"
# line every 20 s. With $3 = apt and $4 = N packages, it counts apt's download, unpack and set-up
# lines against N instead.
PROGRESS_EVERY=${PROGRESS_EVERY:-5}
progress() {
  local label=$1 logfile=$2 mode=${3:-} total=${4:-0}
  local line="" part="" last=$SECONDS quiet=$SECONDS status="" shown="" rc
  local got=0 unpacked=0 configured=0
  : >>"$logfile"
  while :; do
    rc=0
    IFS= read -r -t 1 part || rc=$?
    if [ $rc -eq 0 ] || { [ $rc -eq 1 ] && [ -n "$line$part" ]; }; then
      line+=$part
      printf '%s\n' "$line" >>"$logfile"
      if [ "$mode" = apt ]; then
        case $line in
          Get:*) got=$((got + 1)); status="downloading: $got of $total packages fetched" ;;
          Unpacking\ *) unpacked=$((unpacked + 1)); status="unpacking: $unpacked of $total" ;;
          Setting\ up\ *) configured=$((configured + 1)); status="setting up: $configured of $total" ;;
        esac
      elif [[ $line =~ ^\[([0-9]+/[0-9]+)\] ]]; then
        status="[${BASH_REMATCH[1]}]"
      elif [ -n "$line" ]; then
        status=${line:0:100}
      fi
      line=""
      [ $rc -eq 0 ] || break
    elif [ $rc -gt 128 ]; then
      line+=$part   # read timed out part-way through a line: keep what came
    else
      break         # end of the output
    fi
    if [ -n "$status" ] && [ "$status" != "$shown" ] && [ $((SECONDS - last)) -ge "$PROGRESS_EVERY" ]; then
      log "$label: $status"
      shown=$status; last=$SECONDS; quiet=$SECONDS
    elif [ $((SECONDS - quiet)) -ge 20 ]; then
      log "$label: still working (${SECONDS}s into the set-up)"
      quiet=$SECONDS; last=$SECONDS
    fi
  done
  [ -z "$status" ] || [ "$status" = "$shown" ] || log "$label: $status"
}

# Runs a command, its output through progress(); fails the step (with the log's tail) when the
# command fails.  Usage: run_logged LABEL LOGFILE MODE TOTAL -- COMMAND...
run_logged() {
  local label=$1 logfile=$2 mode=$3 total=$4; shift 5
  local rc=0
  "$@" 2>&1 | progress "$label" "$logfile" "$mode" "$total" || rc=$?
  if [ $rc -ne 0 ]; then
    tail -30 "$logfile" >&2
    fail "$label failed (exit $rc; full output in $logfile)"
  fi
}

# ---- 1. Debian packages ------------------------------------------------------------------------
step="Debian packages"
missing=()
# One dpkg-query for the whole list ("ii" = installed); names it does not know are simply missing.
installed="$(dpkg-query -W -f='${db:Status-Abbrev}|${Package}\n' "${PACKAGES[@]}" 2>/dev/null |
             awk -F'|' '$1 ~ /^ii/ {printf " %s", $2}' || true) "
for p in "${PACKAGES[@]}"; do
  [[ $installed == *" $p "* ]] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  APT_LOG="${TMPDIR:-/tmp}/corvael-apt.log"
  : >"$APT_LOG"
  log "${#missing[@]} of the ${#PACKAGES[@]} Debian packages the project needs are missing: ${missing[*]}"
  log "reading Debian's package lists (apt-get update)"
  run_logged "apt-get update" "$APT_LOG" "" 0 -- as_root apt-get -q update
  step="Debian packages (counting)"
  APT_INSTALL=(apt-get -y --no-install-recommends)
  log "counting what that takes (apt-get --print-uris)"
  # One pass gives both: the summary line's count of new packages and the size of each download.
  read -r total bytes < <("${APT_INSTALL[@]}" --print-uris install "${missing[@]}" 2>>"$APT_LOG" |
    awk '/ newly installed/ {n = $1 + $3} /^\047/ {s += $3} END {printf "%d %d\n", n, s}' || true)
  log "installing $total Debian packages (those ${#missing[@]} and their dependencies), $((bytes / 1000000)) MB to" \
      "download; a first set-up takes a few minutes here (apt's output: $APT_LOG)"
  step="Debian packages (apt-get install)"
  run_logged "packages" "$APT_LOG" apt "$total" -- \
    as_root env DEBIAN_FRONTEND=noninteractive "${APT_INSTALL[@]}" -q install "${missing[@]}"
  log "Debian packages installed"
fi

# ---- 2. Source-built dependencies --------------------------------------------------------------
if [ -f "$PREFIX/.complete" ]; then
  log "dependencies cached in $PREFIX"
  trap - EXIT
  echo "$PREFIX"
  exit 0
fi

mkdir -p "$CACHE_ROOT"
WORK="$CACHE_ROOT/tmp-$KEY-$$"
rm -rf "$WORK"
mkdir -p "$WORK"/{apt/lists/partial,apt/archives/partial,src,build,prefix}
# The build logs stay after a failure (the work folder does not).
LOGS="$CACHE_ROOT/logs"
mkdir -p "$LOGS"
rm -f "$LOGS"/*.log
cleanup() { rm -rf "$WORK"; }
trap 'rc=$?; cleanup; if [ $rc -ne 0 ]; then echo "setup: FAILED at step '"'"'$step'"'"' (exit $rc)" >&2; fi' EXIT

# The private apt configuration takes its mirror and keyring from the system's own sources.
step="reading the system's apt sources"
uri=""; keyring=""
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  keyring=$(awk '/^Signed-By:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
fi
if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
  line=$(grep -E '^deb(-src)? ' /etc/apt/sources.list | grep -v security | head -n1 || true)
  keyring=$(sed -n 's/.*signed-by=\([^] ]*\).*/\1/p' <<<"$line")
  uri=$(sed -E 's/^deb(-src)? (\[[^]]*\] )?//' <<<"$line" | awk '{print $1}')
fi
[ -n "$uri" ] || fail "no Debian mirror found in /etc/apt/sources.list.d/debian.sources or /etc/apt/sources.list"
[ -n "$keyring" ] || keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || fail "keyring $keyring not found"

SRCLIST="$WORK/apt/sources.list"
for suite in $(printf '%s\n' "$SDL3_SUITE" "$CHDR_SUITE" "$IMGUI_SUITE" | sort -u); do
  echo "deb-src [signed-by=$keyring] $uri $suite main" >>"$SRCLIST"
done
APT_OPTS=(-o "Dir::Etc::SourceList=$SRCLIST" -o "Dir::Etc::SourceParts=$WORK/apt/none"
          -o "Dir::State::Lists=$WORK/apt/lists" -o "Dir::Cache::Archives=$WORK/apt/archives"
          -o "Dir::Cache=$WORK/apt" -o "Acquire::Check-Valid-Until=false" -o "APT::Sandbox::User=root")

step="apt-get update (private source lists)"
log "fetching source package lists from $uri"
run_logged "source lists" "$LOGS/apt-update.log" "" 0 -- apt-get "${APT_OPTS[@]}" -q update

# Downloads NAME=VERSION's .dsc and orig tarball into $WORK/src and checks the tarball against
# the .dsc. The .debian.tar.xz is not needed, so a failure to fetch it alone is tolerated.
fetch_source() {
  local name=$1 version=$2
  step="downloading source package $name $version"
  log "downloading $name $version"
  (cd "$WORK/src" && apt-get "${APT_OPTS[@]}" -qq source --download-only "$name=$version") \
    >"$LOGS/fetch-$name.log" 2>&1 || true
  local upstream=${version%-*}; upstream=${upstream#*:}
  local dsc="$WORK/src/${name}_${upstream}-${version##*-}.dsc"
  [ -f "$dsc" ] || { tail -20 "$LOGS/fetch-$name.log" >&2; fail "no .dsc for $name $version"; }
  local orig
  orig=$(ls "$WORK/src/${name}_${upstream}.orig.tar."* 2>/dev/null | head -n1 || true)
  [ -n "$orig" ] || { tail -20 "$LOGS/fetch-$name.log" >&2; fail "no orig tarball for $name $version"; }
  step="checking $name orig tarball against its .dsc"
  local want
  want=$(awk '/^Checksums-Sha256:/ {f=1; next} /^[^ ]/ {f=0} f && $3 == "'"$(basename "$orig")"'" {print $1}' "$dsc")
  [ -n "$want" ] || fail "$(basename "$orig") is not listed in $(basename "$dsc")"
  local got
  got=$(sha256sum "$orig" | awk '{print $1}')
  [ "$got" = "$want" ] || fail "checksum mismatch for $(basename "$orig"): $got != $want"
  step="unpacking $name"
  mkdir -p "$WORK/src/$name"
  tar -xf "$orig" -C "$WORK/src/$name" --strip-components=1 || fail "tar -xf $orig"
}

fetch_source libsdl3 "$SDL3_VERSION"
fetch_source libchdr "$CHDR_VERSION"
fetch_source imgui "$IMGUI_VERSION"

step="building SDL3"
log "building SDL3 (a few minutes; a progress line every few seconds)"
run_logged "SDL3 configure" "$LOGS/sdl3-configure.log" "" 0 -- cmake -G Ninja -S "$WORK/src/libsdl3" -B "$WORK/build/sdl3" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$WORK/prefix" -DCMAKE_INSTALL_LIBDIR=lib -DSDL_SHARED=ON -DSDL_STATIC=OFF \
  -DSDL_TESTS=OFF -DSDL_EXAMPLES=OFF -DSDL_INSTALL_TESTS=OFF -DSDL_X11=ON -DSDL_WAYLAND=ON \
  -DSDL_ALSA=ON -DSDL_PULSEAUDIO=ON -DSDL_PIPEWIRE=ON -DSDL_OPENGL=ON -DSDL_OPENGLES=ON -DSDL_VULKAN=ON \
  -DSDL_RPATH=OFF
run_logged "SDL3 build" "$LOGS/sdl3-build.log" "" 0 -- cmake --build "$WORK/build/sdl3" -j "$JOBS"
cmake --install "$WORK/build/sdl3" >/dev/null || fail "SDL3 install"

step="building libchdr"
log "building libchdr"
run_logged "libchdr configure" "$LOGS/chdr-configure.log" "" 0 -- cmake -G Ninja -S "$WORK/src/libchdr" -B "$WORK/build/chdr" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$WORK/prefix" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DINSTALL_STATIC_LIBS=ON -DWITH_SYSTEM_ZLIB=ON -DWITH_SYSTEM_ZSTD=ON -DBUILD_SHARED_LIBS=OFF
run_logged "libchdr build" "$LOGS/chdr-build.log" "" 0 -- cmake --build "$WORK/build/chdr" -j "$JOBS"
cmake --install "$WORK/build/chdr" >/dev/null || fail "libchdr install"
# Its install step leaves out the public headers and the LZMA helper library of a static build.
mkdir -p "$WORK/prefix/include" "$WORK/prefix/lib"
cp -r "$WORK/src/libchdr/include/libchdr" "$WORK/prefix/include/" || fail "copy libchdr headers"
find "$WORK/build/chdr" -name 'liblzma*.a' -o -name 'libchdr-lzma.a' | while read -r a; do
  cp -n "$a" "$WORK/prefix/lib/"; done
grep -E 'ZSTD|ZLIB' "$WORK/build/chdr/CMakeCache.txt" | grep -E '^WITH_' >"$WORK/prefix/chdr-options.txt" || true

step="installing Dear ImGui sources"
mkdir -p "$WORK/prefix/src/imgui/backends"
cp "$WORK/src/imgui"/*.cpp "$WORK/src/imgui"/*.h "$WORK/prefix/src/imgui/" || fail "copy imgui sources"
for f in imgui_impl_sdl3 imgui_impl_opengl3; do
  cp "$WORK/src/imgui/backends/$f".* "$WORK/prefix/src/imgui/backends/" || fail "copy imgui back end $f"
done
cp "$WORK/src/imgui/backends/imgui_impl_opengl3_loader.h" "$WORK/prefix/src/imgui/backends/" 2>/dev/null || true

step="publishing the cache"
touch "$WORK/prefix/.complete"
rm -rf "$PREFIX"
mv "$WORK/prefix" "$PREFIX" || fail "mv into $PREFIX"
log "dependencies built into $PREFIX"
trap - EXIT
cleanup
echo "$PREFIX"
