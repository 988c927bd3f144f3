#!/bin/sh
# Runs a test program inside a private session bus with a fresh, unlocked gnome-keyring.
#   run_with_keyring.sh <program> [args…]
set -eu
if [ -z "${TOVIK_IN_TEST_BUS:-}" ]; then
  TOVIK_IN_TEST_BUS=1 exec dbus-run-session -- "$0" "$@"
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# Creates and unlocks the login keyring with a throw-away password; the daemon ends with the bus.
printf '%s' test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
TOVIK_TEST_KEYRING=1 "$@"
