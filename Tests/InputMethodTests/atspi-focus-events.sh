#!/usr/bin/env bash
# The tree's focus events reach the agent's connection: run by
# Tests/Support/desktop-run. The follower connects before any application, so
# the registry is not running yet and the GTK 3 window starts it; then the
# registry is stopped and the Qt window (whose toolkit sends the older form of
# the event) starts a new one. Each click on a field must be named by a focus
# event, never found by a search.
# Usage: atspi-focus-events.sh BIN_DIR
set -uo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../Support/desktop-lib.sh"
trap session_stop_all EXIT
failures=0
check() {  # check NAME CONDITION...
  local name=$1; shift
  if "$@"; then echo "ok: $name"; else echo "FAIL: $name"; failures=$((failures + 1)); fi
}
# named APP WIDGET : the follower's last line names the widget's extents (within a few pixels).
named() {
  local x y w h fx fy fw fh line
  read -r x y w h <<<"$(geometry "$1" "$2")"
  line=$(grep -E '^(focus|none)' "$MURVEL_SESSION_DIR/focus.log" | tail -n 1)
  read -r _ fx fy fw fh _ <<<"${line%% (*}"
  [ -n "${fh:-}" ] && [ $((fx - x)) -ge -4 ] && [ $((fx - x)) -le 4 ] && [ $((fy - y)) -ge -4 ] && [ $((fy - y)) -le 4 ] &&
    [ $((fw - w)) -ge -8 ] && [ $((fw - w)) -le 8 ]
}
# named_within SECONDS APP WIDGET
named_within() {
  local i
  for i in $(seq 1 $(($1 * 20))); do named "$2" "$3" && return 0; sleep 0.05; done
  echo "  follower said: $(grep -E '^(focus|none)' "$MURVEL_SESSION_DIR/focus.log" | tail -n 1); $3 is at $(geometry "$2" "$3")"
  return 1
}

session_start focus "$bin/murvel-atspi-focus"
wait_line focus "^connected" 20 || { cat "$MURVEL_SESSION_DIR/focus.log"; exit 1; }

session_start gtk "$bin/murvel-gtk3-test-window"
wait_line gtk "^ready" 30 || exit 1
focus_window "Murvel GTK 3 test"
click_widget gtk other
check "GTK 3, registry started after the agent: the clicked field is named" named_within 5 gtk other
click_widget gtk field
check "GTK 3: the next field is named" named_within 5 gtk field

if [ -x "$bin/murvel-qt-test-window" ]; then
  # The registry this session's bus started, by its process id.
  a11y=$(gdbus call --session -d org.a11y.Bus -o /org/a11y/bus -m org.a11y.Bus.GetAddress | sed -E "s/^\('(.*)',\)$/\1/")
  registry=$(gdbus call --address "$a11y" -d org.freedesktop.DBus -o /org/freedesktop/DBus \
    -m org.freedesktop.DBus.GetConnectionUnixProcessID org.a11y.atspi.Registry | sed -E 's/^\(uint32 ([0-9]+),\)$/\1/')
  [ -n "$registry" ] && kill "$registry"
  session_start qt "$bin/murvel-qt-test-window"
  wait_line qt "^ready" 30 || exit 1
  focus_window "Murvel Qt test"
  click_widget qt other
  check "Qt, a new registry started by the window: the clicked field is named" named_within 5 qt other
fi

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
