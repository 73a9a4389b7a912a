#!/bin/sh
# Usage: with-secret-service.sh TEST-BINARY GTEST-FILTER
# Runs the filtered tests against a private D-Bus session bus with an unlocked
# gnome-keyring-daemon, isolated under a scratch HOME. Works headless and as root.
set -eu
binary=$1
filter=$2

scratch=$(mktemp -d "${TMPDIR:-/tmp}/murvel-secret-service.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/runtime"
chmod 700 "$scratch/runtime"

status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL \
  HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
  XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime" \
  MURVEL_SECRET_SERVICE_TEST=1 \
  timeout -k 5 100 dbus-run-session -- sh -c '
    # The piped password creates and unlocks the login keyring of the scratch HOME.
    printf %s murvel-test | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null \
      || { echo "with-secret-service: gnome-keyring-daemon did not start" >&2; exit 1; }
    exec "$0" --gtest_filter="$1"
  ' "$binary" "$filter" >"$scratch/log" 2>&1 || status=$?
cat "$scratch/log"

# A filter that matched nothing, or tests that skipped, must not pass as a success.
if [ "$status" -eq 0 ]; then
  grep -q '^\[  PASSED  \] [1-9]' "$scratch/log" || { echo "with-secret-service: no test ran" >&2; status=1; }
  ! grep -q '^\[  SKIPPED \]' "$scratch/log" || { echo "with-secret-service: tests were skipped" >&2; status=1; }
fi
exit "$status"
