#!/usr/bin/env bash
# End to end on real components: run by Tests/Support/desktop-run, which gives
# Xvfb, a D-Bus session and ibus-daemon. Starts the live host (engine +
# coordinator + tiny model) and a GTK 3, a Qt 6 and a GTK 4 test window, types
# with xdotool and checks the ghost on screenshots' pixels and the fields'
# values. Waits are polls with a deadline, so a quiet machine runs it quickly.
# Usage: desktop-end-to-end.sh BIN_DIR
set -uo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../Support/desktop-lib.sh"
trap session_stop_all EXIT
shots="$MURVEL_SESSION_DIR/shots"
mkdir -p "$shots"
failures=0
started=$(date +%s%N)
elapsed() { echo "$(( ($(date +%s%N) - started) / 1000000 )) ms"; }
check() {  # check NAME CONDITION...
  local name=$1 at; shift
  if "$@"; then at="ok:"; else at="FAIL:"; failures=$((failures + 1)); fi
  echo "$at $name ($(elapsed))"
}
# within SECONDS CONDITION... : true as soon as CONDITION holds, false at the deadline.
within() {
  local deadline=$(( $(date +%s%N) + $1 * 1000000000 )); shift
  until "$@"; do
    [ "$(date +%s%N)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# ghost_right APP WIDGET [TRIES] : true when a grey ghost shows right of the typed text (waits up to 3 s).
ghost_right() {
  local x y w h dark grey i
  read -r x y w h <<<"$(geometry "$1" "$2")"
  for i in $(seq 1 "${3:-30}"); do
    screenshot "$shots/$1-$2.png"
    read -r dark grey <<<"$(ghost_pixels "$shots/$1-$2.png" "$x" "$y" "$w" "$h")"
    [ "$grey" -gt 20 ] && [ "$dark" -ge 0 ] && return 0
    sleep 0.1
  done
  return 1
}
# shows_no_ghost APP WIDGET : true when nothing grey is right of the text now.
shows_no_ghost() {
  local x y w h dark grey
  read -r x y w h <<<"$(geometry "$1" "$2")"
  screenshot "$shots/$1-$2-none.png"
  read -r dark grey <<<"$(ghost_pixels "$shots/$1-$2-none.png" "$x" "$y" "$w" "$h")"
  [ "$grey" -le 3 ]
}
# ghost_gone APP WIDGET : the ghost is gone within 3 s (the toolkit redraws after a frame).
ghost_gone() { within 3 shows_no_ghost "$1" "$2"; }
# no_ghost APP WIDGET : no ghost shows, after the time a ghost would take to come.
no_ghost() {
  sleep 0.4
  shows_no_ghost "$1" "$2"
}
last_preedit() { grep -E "^preedit $2( |$)" "$MURVEL_SESSION_DIR/$1.log" | tail -n 1 | sed -E "s/^preedit $2 ?//"; }
text_is() { [ "$(last_text "$1" "$2")" = "$3" ]; }
text_grew() { local t; t=$(last_text "$1" "$2"); [ "${t#"$3"}" != "$t" ] && [ ${#t} -gt ${#3} ]; }
preedit_seen() { grep -qxF "preedit $2 $3" "$MURVEL_SESSION_DIR/$1.log"; }
host_keys() { grep -c '\[app.murvel:ime\] debug: key ' "$MURVEL_SESSION_DIR/host.log"; }
# type_through APP WIDGET GHOST : types the ghost's first character (a blank too) and sees the rest stay.
type_through() {
  [ -n "$3" ] || return 1
  xdotool type --delay 120 -- "${3:0:1}"
  within 3 preedit_seen "$1" "$2" "${3:1}"
}

# The engine's trace (no text in it) shows which keys reach it.
export MURVEL_HOST_DEBOUNCE_MS=0 MURVEL_IME_TRACE=1 MURVEL_LOG_TO_STDERR=1
session_start host "$bin/murvel-live-host"
wait_line host "host ready" 60 || { cat "$MURVEL_SESSION_DIR/host.log"; exit 1; }
echo "host ready ($(elapsed))"

prefix="I need some inf"

# --- GTK 3: the ghost is grey preedit ---
session_start gtk "$bin/murvel-gtk3-test-window"
wait_line gtk '^ready' 15 || { cat "$MURVEL_SESSION_DIR/gtk.log"; exit 1; }
focus_window "Murvel GTK 3 test"
click_widget gtk field
xdotool type --delay 120 "$prefix"
check "gtk3: grey ghost right of the caret" ghost_right gtk field
ghost=$(last_preedit gtk field)
check "gtk3: the ghost is not the field's value" text_is gtk field "$prefix"
word=$(printf '%s' "$ghost" | sed -E 's/^([[:space:]]*[^[:space:]]+[[:space:]]?).*/\1/')
xdotool key Tab
check "gtk3: Tab inserts the ghost's next word" within 3 text_is gtk field "$prefix$word"
after="$prefix$word"
check "gtk3: a ghost follows the accepted word" ghost_right gtk field
ghost=$(last_preedit gtk field)
check "gtk3: typing through shortens the ghost" type_through gtk field "$ghost"
after="$after${ghost:0:1}"
ghost_right gtk field >/dev/null
xdotool key Escape
check "gtk3: Escape removes the ghost" ghost_gone gtk field
check "gtk3: Escape leaves the text alone" text_is gtk field "$after"
xdotool type --delay 120 " and"
ghost_right gtk field >/dev/null
click_widget gtk other
check "gtk3: a click away leaves no ghost" ghost_gone gtk field
check "gtk3: a click away commits nothing" text_is gtk field "$after and"
click_widget gtk secret
keys=$(host_keys)
xdotool type --delay 120 "hunter"
check "gtk3: no ghost in the password field" no_ghost gtk secret
check "gtk3: the password field's keys never reach the engine" test "$(host_keys)" = "$keys"
check "gtk3: no preedit in the password field" bash -c "! grep -q '^preedit secret .' '$MURVEL_SESSION_DIR/gtk.log'"
kill "$pid_gtk"

# --- Qt 6: the ghost is our overlay window ---
session_start qt "$bin/murvel-qt-test-window"
wait_line qt '^ready' 15 || { cat "$MURVEL_SESSION_DIR/qt.log"; exit 1; }
focus_window "Murvel Qt test"
click_widget qt field
xdotool type --delay 120 "$prefix"
check "qt: grey ghost right of the caret" ghost_right qt field
check "qt: the ghost is not the field's value" text_is qt field "$prefix"
xdotool key Tab
check "qt: Tab inserts a word" within 3 text_grew qt field "$prefix"
after=$(last_text qt field)
ghost_right qt field >/dev/null
xdotool key Escape
check "qt: Escape removes the ghost" ghost_gone qt field
check "qt: Escape leaves the text alone" text_is qt field "$after"
xdotool type --delay 120 " and"
ghost_right qt field >/dev/null
click_widget qt other
check "qt: a click away leaves no ghost" ghost_gone qt field
check "qt: a click away commits nothing" text_is qt field "$after and"
click_widget qt secret
keys=$(host_keys)
xdotool type --delay 120 "hunter"
check "qt: no ghost in the password field" no_ghost qt secret
check "qt: the password field's keys never reach the engine" test "$(host_keys)" = "$keys"
kill "$pid_qt"

# --- GTK 4: grey preedit again; the caret comes from the cursor x and the field's frame ---
if [ ! -x "$bin/murvel-gtk4-test-window" ]; then
  echo "gtk4: skipped: the GTK 4 test window was not built (libgtk-4-dev, scripts/setup --tests)"
else
  # Software drawing: Xvfb has no GL, and the probe for it delays the first frame.
  GSK_RENDERER=cairo session_start gtk4 "$bin/murvel-gtk4-test-window"
  wait_line gtk4 '^ready' 15 || { cat "$MURVEL_SESSION_DIR/gtk4.log"; exit 1; }
  echo "gtk4: window ready ($(elapsed))"
  # GTK 4 knows no screen positions on X11: place the window, then make its
  # window-relative geometry lines absolute, in a log of their own (the
  # window's own output would overwrite lines appended to its log).
  wid=$(xdotool search --sync --limit 1 --name "Murvel GTK 4 test")
  xdotool windowmove --sync "$wid" 100 60
  grep -E '^geometry ' "$MURVEL_SESSION_DIR/gtk4.log" | while read -r _ name x y w h; do
    echo "geometry $name $((x + 100)) $((y + 60)) $w $h"
  done >"$MURVEL_SESSION_DIR/gtk4-screen.log"
  xdotool windowfocus --sync "$wid"
  echo "gtk4: window placed ($(elapsed))"
  click_widget gtk4-screen field
  xdotool type --delay 120 "$prefix"
  # The first ghost waits for the accessibility snapshot, which places the caret.
  check "gtk4: grey ghost right of the caret" ghost_right gtk4-screen field 60
  ghost=$(last_preedit gtk4 field)
  check "gtk4: the ghost is not the field's value" text_is gtk4 field "$prefix"
  word=$(printf '%s' "$ghost" | sed -E 's/^([[:space:]]*[^[:space:]]+[[:space:]]?).*/\1/')
  xdotool key Tab
  check "gtk4: Tab inserts the ghost's next word" within 3 text_is gtk4 field "$prefix$word"
  after="$prefix$word"
  ghost_right gtk4-screen field >/dev/null
  ghost=$(last_preedit gtk4 field)
  check "gtk4: typing through shortens the ghost" type_through gtk4 field "$ghost"
  after="$after${ghost:0:1}"
  ghost_right gtk4-screen field >/dev/null
  xdotool key Escape
  check "gtk4: Escape removes the ghost" ghost_gone gtk4-screen field
  check "gtk4: Escape leaves the text alone" text_is gtk4 field "$after"
  click_widget gtk4-screen secret
  xdotool type --delay 120 "hunter"
  check "gtk4: no ghost in the password field" no_ghost gtk4-screen secret
  check "gtk4: no preedit in the password field" bash -c "! grep -q '^preedit secret .' '$MURVEL_SESSION_DIR/gtk4.log'"
  kill "$pid_gtk4"
fi

for word in "need some" hunter; do
  check "the host's log holds no typed text ($word)" bash -c "! grep -qF -- '$word' '$MURVEL_SESSION_DIR/host.log'"
done

# Keystroke → first ghost, debounce 0 (the engine, capture, model and renderer).
grep '^latency-ms ' "$MURVEL_SESSION_DIR/host.log" | awk '{print $2}' | sort -n >"$MURVEL_SESSION_DIR/latency"
n=$(wc -l <"$MURVEL_SESSION_DIR/latency")
if [ "$n" -gt 0 ]; then
  median=$(awk -v n="$n" 'NR == int((n + 1) / 2) {print}' "$MURVEL_SESSION_DIR/latency")
  p95=$(awk -v n="$n" 'NR == int(n * 0.95 + 0.999) {print}' "$MURVEL_SESSION_DIR/latency")
  echo "keystroke to first ghost: median ${median} ms, p95 ${p95} ms over $n keystrokes"
fi
if [ "$failures" -gt 0 ]; then
  echo "$failures checks failed; host log:"; tail -20 "$MURVEL_SESSION_DIR/host.log"
  exit 1
fi
echo "all checks passed"
