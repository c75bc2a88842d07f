#!/bin/bash
# Runs a two-disc game (game.toml in the working folder) in a private X server and changes to
# disc 2 through the in-game menu as a player would: F10 opens it, Down three times and Return
# enter its "Disc" section (after Display, Graphics and System), Right picks disc 2, Down moves to
# "Insert disc and resume" and Return inserts. The debug server
# reports the roster before and after and the disc tray log.
#   disc_menu_window.sh <program> <boot ROM> <debug port> [line]
# Prints "before: <reply>", "after: <reply>" and "tray: <reply>", then the program's output; the
# exit status is the program's, or 3 when a step timed out (its name is printed). With a line,
# the program runs on after the swap until its output holds that line (disc 2's own program).
set -u
program=$1 rom=$2 port=$3 line=${4:-}
log=$(mktemp)
"$program" --no-launcher --renderer software --game game.toml --bios "$rom" --debug-port "$port" > "$log" 2>&1 &
pid=$!
fail() {
  echo "disc_menu_window.sh: timed out waiting for $1"
  kill "$pid" 2> /dev/null
  wait "$pid" 2> /dev/null
  cat "$log"
  rm -f "$log"
  exit 3
}
ask() {  # one request line over loopback; the reply (empty when the server is not up yet)
  { exec 3<> "/dev/tcp/127.0.0.1/$port"; } 2> /dev/null || return 1
  printf '%s\n' "$1" >&3
  timeout 40 cat <&3
  exec 3<&-
}
# The emulation thread's ping names the host frame: wait for two seconds of running.
frame=0
for _ in $(seq 600); do
  frame=$(ask ping | sed -n 's/.*"frame":\([0-9]*\).*/\1/p')
  [ -n "$frame" ] && [ "$frame" -ge 120 ] && break
  kill -0 "$pid" 2> /dev/null || fail "the program (it ended)"
  sleep 0.1
done
[ -n "$frame" ] && [ "$frame" -ge 120 ] || fail "frame 120"
echo "before: $(ask '{"cmd":"disc_select"}')"
window=
for _ in $(seq 100); do
  window=$(xdotool search --onlyvisible --pid "$pid" 2> /dev/null | head -n1)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || fail "the window"
timeout 30 xdotool windowfocus --sync "$window"
for key in F10 Down Down Down Return Right Down Return; do
  xdotool key "$key"
  sleep 0.5
done
# The menu closed with the insert and the game runs again: the server answers once it does.
after=
for _ in $(seq 100); do
  after=$(ask '{"cmd":"disc_select"}')
  case $after in *'"selected":2,'*) break ;; esac
  sleep 0.2
done
echo "after: $after"
echo "tray: $(ask '{"cmd":"disc_tray_log"}')"
if [ -n "$line" ]; then
  for _ in $(seq 600); do
    grep -qF -- "$line" "$log" && break
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.1
  done
  grep -qF -- "$line" "$log" || fail "the line \"$line\""
fi
ask '{"cmd":"quit"}' > /dev/null
wait "$pid"
status=$?
cat "$log"
rm -f "$log"
exit $status
