#!/usr/bin/env bash
# Runs a command inside a private Xvfb server whose display number the server picks itself
# (-displayfd), so tests running side by side never race for one number as "xvfb-run -a" does.
#   xvfb_run.sh [-a] [-r] [-s "SERVER ARGS"] COMMAND [ARGS...]
# -r: the server resets when its last client leaves, as plain xvfb-run's does (else -noreset).
# Exits with the command's status; 125 when the server does not come up within 20 s.
set -u
server_args="-screen 0 1280x1024x24"
noreset=-noreset
while [ $# -gt 0 ]; do
  case $1 in
    -a) shift ;;                       # accepted for xvfb-run's sake: a free number is always picked
    -r) noreset=; shift ;;
    -s) server_args=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "xvfb_run.sh: no command given" >&2; exit 2; }

numfile=$(mktemp "${TMPDIR:-/tmp}/xvfb-num.XXXXXX") || exit 125
log=$(mktemp "${TMPDIR:-/tmp}/xvfb-log.XXXXXX") || exit 125
# The server ends with this script even when the script is killed outright and its trap never
# runs: setpriv asks the kernel to signal it when its parent (this shell) goes.
deathsig=()
setpriv --pdeathsig TERM true 2>/dev/null && deathsig=(setpriv --pdeathsig TERM)
# shellcheck disable=SC2086 # server_args holds several words on purpose
"${deathsig[@]}" Xvfb -displayfd 3 $server_args -nolisten tcp $noreset 3>"$numfile" 2>"$log" </dev/null &
server=$!
# The terminate signal is repeated every 100 ms (under load a server once did not end on it and
# its waiter hung); a server still there after 5 s is killed.
cleanup() {
  for _ in $(seq 1 50); do
    kill "$server" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  rm -f "$numfile" "$log"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

display=""
for _ in $(seq 1 200); do
  if [ -s "$numfile" ] && grep -q '^[0-9]' "$numfile"; then display=$(head -n1 "$numfile"); break; fi
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$display" ]; then
  echo "xvfb_run.sh: Xvfb did not start:" >&2
  cat "$log" >&2
  exit 125
fi
# Neither file is needed once the server is up: removed now, nothing is left behind even when
# this script is killed outright (the server keeps its open handles).
rm -f "$numfile" "$log"
DISPLAY=":$display" "$@"
