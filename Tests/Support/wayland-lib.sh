# Helpers for scripts run by wayland-run (source this file). The process
# helpers, wait_line, geometry and ghost_pixels are desktop-lib.sh's.
source "$(dirname "${BASH_SOURCE[0]}")/desktop-lib.sh"

# input COMMAND... : one command to the input driver (see wayland-input); waits for its answer.
input() {
  local answer
  echo "$*" >&"$MURVEL_INPUT_IN_FD"
  read -r -t 60 answer <&"$MURVEL_INPUT_OUT_FD" || answer="error: no answer"
  [ "$answer" = ok ] || { echo "input $1: $answer" >&2; return 1; }
}
# type_text DELAY_MS TEXT : types TEXT key by key.
type_text() { input type "$1" "$2"; }
press_key() { input key "$@"; }
click_at() { input click "$1" "$2"; }

# click_widget NAME WIDGET : click the middle of a widget the test window reported.
click_widget() {
  local x y w h
  read -r x y w h <<<"$(geometry "$1" "$2")"
  click_at $((x + w / 2)) $((y + h / 2))
}

# screenshot FILE : the whole screen, as the shell composes it.
screenshot() { gnome-screenshot -f "$1" >/dev/null 2>&1; }
