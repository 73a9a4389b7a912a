# Helpers for scripts run by desktop-run (source this file).
# Every process started with session_start is stopped by session_stop_all,
# which the script should trap on EXIT.

session_pids=()

# session_start NAME COMMAND... : start in the background, output in $MURVEL_SESSION_DIR/NAME.log
session_start() {
  local name=$1; shift
  "$@" >"$MURVEL_SESSION_DIR/$name.log" 2>&1 &
  session_pids+=("$!")
  eval "pid_$name=$!"
}

session_stop_all() {
  local pid
  for pid in "${session_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${session_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  session_pids=()
}

# wait_line NAME REGEX [SECONDS] : wait until NAME.log has a line matching REGEX (extended).
wait_line() {
  local log="$MURVEL_SESSION_DIR/$1.log" regex=$2 limit=${3:-10} i
  for i in $(seq 1 $((limit * 20))); do
    grep -Eq -- "$regex" "$log" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "timed out waiting for /$regex/ in $1.log" >&2
  return 1
}

# last_text NAME WIDGET : the last value the test window reported for WIDGET.
last_text() {
  grep -E "^text $2( |$)" "$MURVEL_SESSION_DIR/$1.log" | tail -n 1 | sed -E "s/^text $2 ?//"
}

# geometry NAME WIDGET : "X Y W H" of WIDGET in screen coordinates.
geometry() {
  grep -E "^geometry $2 " "$MURVEL_SESSION_DIR/$1.log" | tail -n 1 | cut -d' ' -f3-
}

# click_widget NAME WIDGET : click the middle of a widget.
click_widget() {
  local x y w h
  read -r x y w h <<<"$(geometry "$1" "$2")"
  xdotool mousemove --sync $((x + w / 2)) $((y + h / 2)) click 1
}

# focus_window TITLE : give the window the keyboard focus (there is no window manager).
focus_window() {
  local wid
  wid=$(xdotool search --sync --limit 1 --name "$1")
  xdotool windowfocus --sync "$wid"
}

# screenshot FILE : the whole screen.
screenshot() { import -window root "$1"; }

# ghost_pixels FILE X Y W H : prints "DARK_MAX_X GREY_RIGHT": the rightmost column
# of near-black pixels in the rectangle (typed text and caret), and how many
# mid-grey pixels lie right of it (the ghost; anti-aliased edges of the typed
# glyphs are left of it).
ghost_pixels() {
  # Inset by 4 px: the entry's own border and focus ring are not text.
  /usr/bin/convert "$1" -crop "$(($4 - 8))x$(($5 - 8))+$(($2 + 4))+$(($3 + 4))" +repage txt:- | awk '
    BEGIN { darkmax = -1; n = 0 }
    NR > 1 {
      split($1, p, "[,:]"); x = p[1] + 0
      t = $2; gsub(/[()]/, "", t); split(t, c, ","); r = c[1] + 0; g = c[2] + 0; b = c[3] + 0
      hi = r; if (g > hi) hi = g; if (b > hi) hi = b
      lo = r; if (g < lo) lo = g; if (b < lo) lo = b
      if (hi < 64) { if (x > darkmax) darkmax = x }
      else if (lo >= 96 && hi <= 168 && hi - lo < 24) { gx[n++] = x }
    }
    END {
      k = 0; for (i = 0; i < n; i++) if (gx[i] > darkmax + 2) k++
      print darkmax, k
    }'
}

# The pairs of the typing tests: the same keys typed with the agent's engine and into the
# same application with no input method (and with IBus's stock engine), in one session.
# wrong WANT GOT : the characters GOT has lost, changed or added against WANT, then where:
# "22" → "2" for each place, with a character of context either side (a line break as ⏎).
wrong() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import difflib, sys
a, b = sys.argv[1], sys.argv[2]
row = list(range(len(b) + 1))
for i, x in enumerate(a, 1):
    prev, row[0] = row[0], i
    for j, y in enumerate(b, 1):
        prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (x != y))
places = []
for op, i1, i2, j1, j2 in difflib.SequenceMatcher(None, a, b, autojunk=False).get_opcodes():
    if op != "equal":
        places.append('"%s" → "%s"' % (a[max(0, i1 - 1):i2 + 1].replace("\n", "⏎"), b[max(0, j1 - 1):j2 + 1].replace("\n", "⏎")))
print(row[-1], ", ".join(places[:6]) + (", …" if len(places) > 6 else ""))
PY
}
# pair_verdict MURVEL STOCK NONE : a pair's wrong characters on each side ("-": not typed):
# right (Murvel's text is), Murvel's (its text is wrong while the baseline's is right: IBus's
# stock engine's where it was typed, as it tells a cause apart, else the one with no input
# method's) or the application's (the stock engine lost keys too in the same window: IBus's
# asynchronous key path in that application; how many on each side swings by several
# characters a run either way on a busy machine, so a count against a count tells nothing).
pair_verdict() {
  local baseline=$3
  [ "$1" != - ] || { echo "not typed"; return; }
  [ "$2" = - ] || baseline=$2
  if [ "$1" = 0 ]; then echo right
  elif [ "$baseline" != - ] && [ "$baseline" -gt 0 ]; then echo "the application's"
  else echo "Murvel's"; fi
}
# stock_tells MURVEL NONE : whether the stock engine's side can tell a cause apart
# (Murvel's text is worse than the one with no input method).
stock_tells() { [ "$1" != - ] && [ "$2" != - ] && [ "$1" -gt "$2" ]; }
# The environment of an application with no input method: GTK's and Qt's own key path.
plain_im() { GTK_IM_MODULE=gtk-im-context-simple QT_IM_MODULE=none XMODIFIERS=@im=none "$@"; }
# in_tree PID ROOT : PID is ROOT or one of its descendants.
in_tree() {
  local child
  [ "$1" = "$2" ] && return 0
  for child in $(pgrep -P "$2" 2>/dev/null); do in_tree "$1" "$child" && return 0; done
  return 1
}
