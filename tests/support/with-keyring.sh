#!/usr/bin/env bash
# Runs a command with a real Secret Service (gnome-keyring) on the current session bus, with an
# unlocked login collection in a private home, so keyring tests use the real thing.
set -euo pipefail
export KALVORO_TEST_HOME=$(mktemp -d)
export XDG_DATA_HOME=$KALVORO_TEST_HOME/data XDG_CONFIG_HOME=$KALVORO_TEST_HOME/config
export XDG_RUNTIME_DIR=$KALVORO_TEST_HOME/run XDG_STATE_HOME=$KALVORO_TEST_HOME/state
export XDG_CACHE_HOME=$KALVORO_TEST_HOME/cache
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$XDG_STATE_HOME" "$XDG_CACHE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
# An empty password unlocks (and on first use creates) the login keyring.
eval "$(printf '' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)" || true
export KALVORO_TEST_SECRET_SERVICE=1
trap 'rm -rf "$KALVORO_TEST_HOME"' EXIT
"$@"
