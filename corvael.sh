#!/bin/sh
# corvael.sh - set up, build and run corvael on a Debian 12 machine, bare or not.
#
#   ./corvael.sh run [ARGS...]  set up, build the program, the boot ROM and the demo disc, and run
#                               them (ARGS replace the default "--bios ... --disc ..." arguments)
#   ./corvael.sh test           set up, build everything (tests and benchmarks) and run the suite
#   ./corvael.sh setup          only the set-up: Debian packages and the source-built dependencies
#   ./corvael.sh configure      set up and configure the build folder
#   ./corvael.sh build          set up and build everything
#
# Needs nothing but what a minimal Debian 12 has (sh, bash, apt); the set-up installs the rest,
# as root or through sudo. Environment:
#   BUILD=DIR            build folder (default: build)
#   JOBS=N               parallel jobs of the builds (the set-up's too) and the tests (default:
#                        the number of cores)
#   CMAKE_FLAGS="..."    extra configure flags, e.g. -DCORVAEL_WERROR=ON
#   CORVAEL_RUN_TIMEOUT=S  for unattended trials: stop the program after S seconds (a run stopped
#                        that way counts as a success)
set -eu

cd "$(dirname "$0")"
BUILD=${BUILD:-build}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
export JOBS
CMAKE_FLAGS=${CMAKE_FLAGS:-}
T0=$(date +%s)

say() { echo "corvael.sh: $*"; }
elapsed() { echo "$(( $(date +%s) - T0 )) s"; }
# The time since $1 (a `date +%s` value): a phase's own length.
since() { echo "$(( $(date +%s) - $1 )) s"; }
die() { echo "corvael.sh: $*" >&2; exit 1; }

do_setup() {
  command -v bash >/dev/null 2>&1 || die "bash is missing (every Debian system has it); install it first"
  say "set-up: Debian packages and the source-built SDL3, libchdr and Dear ImGui (tools/setup.sh)"
  bash tools/setup.sh >.deps-prefix.tmp || { rm -f .deps-prefix.tmp; die "set-up failed (see above)"; }
  mv .deps-prefix.tmp .deps-prefix
  say "set-up done after $(elapsed)"
}

do_configure() {
  do_setup
  prefix=$(tail -n1 .deps-prefix)
  say "configuring $BUILD"
  # shellcheck disable=SC2086 # CMAKE_FLAGS holds several flags on purpose
  cmake -G Ninja -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVAEL_DEPS_PREFIX="$prefix" \
    $CMAKE_FLAGS || die "configuring $BUILD failed"
}

# Builds the given targets (all of them when none are given).
do_build() {
  build_t0=$(date +%s)
  if [ $# -gt 0 ]; then
    say "building $* (-j $JOBS)"
    bash tools/watch.sh "corvael.sh: build" cmake --build "$BUILD" -j "$JOBS" --target "$@" || die "build failed"
  else
    say "building everything, tests and benchmarks included (-j $JOBS)"
    bash tools/watch.sh "corvael.sh: build" cmake --build "$BUILD" -j "$JOBS" || die "build failed"
  fi
  say "build done after $(elapsed) (the build itself: $(since "$build_t0"))"
}

do_run() {
  if [ $# -eq 0 ]; then
    set -- --bios "$BUILD/bios/corvael-boot.bin" --disc "$BUILD/disc/corvael-demo.cue"
  fi
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    say "no display (DISPLAY and WAYLAND_DISPLAY are unset), so the demo runs headless;"
    say "for the window use a desktop session or 'xvfb-run -a ./corvael.sh run'. Ctrl-C stops it."
    set -- --headless "$@"
  fi
  say "starting $BUILD/corvael $*"
  if [ -n "${CORVAEL_RUN_TIMEOUT:-}" ]; then
    rc=0
    timeout -s INT -k 10 "$CORVAEL_RUN_TIMEOUT" "$BUILD/corvael" "$@" || rc=$?
    if [ "$rc" -eq 124 ]; then
      say "stopped after $CORVAEL_RUN_TIMEOUT s (CORVAEL_RUN_TIMEOUT)"
      rc=0
    fi
    return "$rc"
  fi
  exec "$BUILD/corvael" "$@"
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case $cmd in
  setup) do_setup ;;
  configure) do_configure ;;
  build) do_configure; do_build ;;
  run)
    do_configure
    do_build corvael corvael_boot_rom_image corvael_demo_disc
    do_run "$@" ;;
  test)
    do_configure
    do_build
    say "running the test suite (-j $JOBS)"
    tests_t0=$(date +%s)
    bash tools/watch.sh "corvael.sh: tests" ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 600 ||
      die "tests failed after $(elapsed) (the suite itself: $(since "$tests_t0"))"
    say "all tests passed after $(elapsed) (the suite itself: $(since "$tests_t0"))" ;;
  -h | --help | help)
    sed -n '2,/^set -eu/{/^set -eu/d;s/^# \{0,1\}//;p}' "$0" ;;
  *)
    echo "usage: ./corvael.sh run [ARGS...] | test | setup | configure | build   (./corvael.sh help)" >&2
    exit 2 ;;
esac
