#!/bin/sh
# Runs a test binary against a throw-away Secret Service: a private session bus and an unlocked
# gnome-keyring whose files live in a temporary HOME that is removed afterwards. When the tools
# are missing or no bus can start, the binary still runs and skips with the reason.
set -u
binary=$1
shift

skip() {
    KESTROVAN_KEYRING_SKIP=$1 exec "$binary" "$@"
}
command -v dbus-run-session >/dev/null 2>&1 || skip "dbus-run-session is not installed" "$@"
command -v gnome-keyring-daemon >/dev/null 2>&1 || skip "gnome-keyring-daemon is not installed" "$@"

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT INT TERM
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- true >/dev/null 2>&1 || skip "no session bus could be started" "$@"

dbus-run-session -- sh -c '
    eval "$(printf %s testpw | gnome-keyring-daemon --unlock --components=secrets)"
    KESTROVAN_THROWAWAY_KEYRING=1 "$@"
' keyring "$binary" "$@"
