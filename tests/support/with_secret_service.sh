#!/usr/bin/env bash
# Runs a test program against a Secret Service of its own: a private session bus with
# gnome-keyring-daemon on it, its keyrings in a throw-away HOME. When that cannot be set up the
# program still runs, told why in RUSKEL_SECRET_SERVICE_UNAVAILABLE, and skips what needs it.
set -u

if [ "${1:-}" = "--inside-session" ]; then
  shift
  # An empty password line creates and unlocks the login keyring, which becomes the default one.
  printf '\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  # The daemon forks and takes its bus name a moment later.
  for _ in $(seq 600); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q 'boolean true'; then
      export RUSKEL_SECRET_SERVICE=gnome-keyring
      break
    fi
    sleep 0.1
  done
  if [ -z "${RUSKEL_SECRET_SERVICE:-}" ]; then
    export RUSKEL_SECRET_SERVICE_UNAVAILABLE="gnome-keyring-daemon did not take its bus name"
  fi
  daemon="$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '/uint32/ { print $2 }')"
  "$@"
  status=$?
  # The daemon does not always leave with its bus, and a test that died may have left it stopped.
  if [ -n "$daemon" ]; then
    kill -CONT "$daemon" 2>/dev/null
    kill "$daemon" 2>/dev/null
  fi
  exit "$status"
fi

for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null; then
    export RUSKEL_SECRET_SERVICE_UNAVAILABLE="$tool is not installed"
    exec "$@"
  fi
done

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/data" "$home/config" "$home/runtime"
# Never the user's own keyring: a daemon already reachable through these would be reused.
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_RUNTIME_DIR="$home/runtime"
unset GNOME_KEYRING_CONTROL DBUS_SESSION_BUS_ADDRESS
dbus-run-session -- "$0" --inside-session "$@"
