#!/usr/bin/env bash
# Runs the libFuzzer harnesses of a fuzz build (make fuzz), one after the other, each for a set
# time, starting from its committed corpus. New inputs the fuzzer keeps go to a work folder in
# the build (not into the repository); a crash, leak, timeout or sanitizer report stops that
# harness, leaves the input in <build>/fuzz-findings/<harness>/ and makes the run fail.
#   run_fuzzers.sh <fuzz build folder> <seconds per harness> [harness ...]   (none: all of them)
set -uo pipefail
# The build folder made absolute: harnesses that change into their scratch folder (under TMPDIR,
# which lies in the build) must still find it.
build=$(cd "$1" && pwd) || exit 1; seconds=$2; shift 2
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -eq 0 ] || [ "$1" = all ]; then
  set -- $(sed -n '/^set(CORVAEL_FUZZ_HARNESSES/,/)/p' "$here/CMakeLists.txt" | sed 's/set(CORVAEL_FUZZ_HARNESSES//; s/)//')
fi
quiet_harnesses="keymap_ini launcher_window launcher_bindings keybinds_ini settings_toml game_toml memcard_file"
failed=()
for h in "$@"; do
  exe="$build/tests/fuzz/fuzz_$h"
  [ -x "$exe" ] || { echo "fuzz: no harness $exe (is '$h' in tests/fuzz/CMakeLists.txt?)" >&2; failed+=("$h"); continue; }
  work="$build/fuzz-work/$h"; findings="$build/fuzz-findings/$h"
  mkdir -p "$work" "$findings"
  echo "fuzz: $h for ${seconds}s"
  # The harnesses write their scratch files under TMPDIR; keep them apart per harness.
  tmp="$build/fuzz-tmp/$h"; mkdir -p "$tmp"
  # Readers that print a line for every bad input would fill the log: libFuzzer closes their
  # standard error and keeps its own statistics and every sanitizer report on a copy of it.
  quiet=()
  case " $quiet_harnesses " in *" $h "*) quiet=(-close_fd_mask=2) ;; esac
  # Inputs up to 256 KiB, but a BIOS image is 524,288 bytes: its harness takes whole images and
  # files one sector longer, from the start (libFuzzer would raise its working length only slowly
  # from the largest input it keeps).
  max_len=262144 length=()
  [ "$h" = bios_image ] && max_len=526336 length=(-len_control=0)
  if TMPDIR="$tmp" "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
       "${length[@]}" -print_final_stats=1 "${quiet[@]}" -artifact_prefix="$findings/" "$work" "$here/corpus/$h" \
       >"$build/fuzz-work/$h.log" 2>&1; then
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|cov: ' "$build/fuzz-work/$h.log" | tail -3
  else
    echo "fuzz: $h FOUND something; see $build/fuzz-work/$h.log and $findings/" >&2
    grep -E 'ERROR|SUMMARY|Test unit written' "$build/fuzz-work/$h.log" | head -5 >&2
    failed+=("$h")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings or failures in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: every harness ran clean"
