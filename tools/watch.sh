#!/usr/bin/env bash
# watch.sh LABEL COMMAND... - runs COMMAND with its output (stdout and stderr together) passed
# through as it comes, and prints "LABEL: still working ..." whenever the command has been silent
# for 20 s (a long compile or test prints nothing until it ends). Exits with COMMAND's status.
set -uo pipefail
label=$1
shift
QUIET_EVERY=${QUIET_EVERY:-20}

pass() {
  local line="" part="" rc last=$SECONDS beat=$SECONDS start=$SECONDS
  while :; do
    rc=0
    IFS= read -r -t 1 part || rc=$?
    if [ $rc -eq 0 ] || { [ $rc -eq 1 ] && [ -n "$line$part" ]; }; then
      printf '%s\n' "$line$part"
      line=""
      last=$SECONDS beat=$SECONDS
      [ $rc -eq 0 ] || break
    elif [ $rc -gt 128 ]; then
      line+=$part   # timed out part-way through a line: keep what came
    else
      break
    fi
    if [ $((SECONDS - beat)) -ge "$QUIET_EVERY" ]; then
      echo "$label: still working ($((SECONDS - last)) s since its last line, $((SECONDS - start)) s in all)"
      beat=$SECONDS
    fi
  done
}

"$@" 2>&1 | pass
