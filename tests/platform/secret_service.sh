#!/usr/bin/env bash
# Runs the Secret Service tests of a test executable against a real gnome-keyring daemon on a
# private session bus, with HOME and the XDG folders in a scratch folder:
#   secret_service.sh <test executable> <gtest filter>
set -euo pipefail
test_exe=$1
filter=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME=$scratch XDG_DATA_HOME=$scratch/data XDG_CONFIG_HOME=$scratch/config \
  XDG_CACHE_HOME=$scratch/cache XDG_RUNTIME_DIR=$scratch/run
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
exec dbus-run-session -- bash -c '
  set -euo pipefail
  # The daemon reads the new login keyring password on standard input, stays unlocked, and ends
  # with the session bus.
  printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  LX_SECRET_SERVICE_TEST=1 "$0" --gtest_filter="$1"
' "$test_exe" "$filter"
