#!/bin/sh
# Runs a command in a private D-Bus session with a fresh gnome-keyring, unlocked with a test password,
# its files in a temporary home that is removed afterwards. The command sees VOSTREL_TEST_KEYRING=1.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/run" && chmod 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
dbus-run-session -- sh -c '
    printf "test-keyring-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
    VOSTREL_TEST_KEYRING=1 "$@"' sh "$@"
