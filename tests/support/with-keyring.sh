#!/usr/bin/env bash
# Runs a command with a real Secret Service (gnome-keyring) on the current session bus, with an
# unlocked login collection in a private home, so keyring tests use the real thing.
set -euo pipefail
export KALVORO_TEST_HOME=$(mktemp -d)
trap 'rm -rf "$KALVORO_TEST_HOME"' EXIT
export XDG_DATA_HOME=$KALVORO_TEST_HOME/data XDG_CONFIG_HOME=$KALVORO_TEST_HOME/config
export XDG_RUNTIME_DIR=$KALVORO_TEST_HOME/run XDG_STATE_HOME=$KALVORO_TEST_HOME/state
export XDG_CACHE_HOME=$KALVORO_TEST_HOME/cache
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$XDG_STATE_HOME" "$XDG_CACHE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
# The password read from standard input creates and unlocks the login collection. It must not be
# empty: with an empty one the daemon asks a graphical prompter instead, which a headless run lacks.
eval "$(printf 'kalvoro-test-keyring' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
# Wait until that daemon owns the Secret Service name: asked earlier, the bus would start a second,
# locked daemon of its own, which has no login collection.
for _ in $(seq 100); do
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true && break
  sleep 0.1
done
# Prove the collection takes, returns and forgets a secret before handing over.
probe_attrs=(service kalvoro-keyring-probe account probe)
printf 'ok' | secret-tool store --label=probe "${probe_attrs[@]}"
if [ "$(secret-tool lookup "${probe_attrs[@]}")" != "ok" ]; then
  echo "with-keyring: the Secret Service collection is not usable" >&2
  exit 1
fi
secret-tool clear "${probe_attrs[@]}"
export KALVORO_TEST_SECRET_SERVICE=1
"$@"
