#!/usr/bin/env bash
# Runs a command inside a desktop session of its own: a throw-away HOME with its XDG folders, a
# private session bus, an X server (Xvfb), a Secret Service (gnome-keyring) and a notification
# daemon (dunst). Everything it starts is stopped before it returns; the command's status is its
# status.
set -u

if [ "${1:-}" = "--inside-session" ]; then
  shift
  pids=()
  stop_all() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  }
  trap stop_all EXIT

  Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp 5>"$HOME/display" 2>"$HOME/xvfb.log" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$HOME/display" ] && break; sleep 0.1; done
  if [ ! -s "$HOME/display" ]; then
    echo "session: Xvfb did not start" >&2
    cat "$HOME/xvfb.log" >&2
    exit 1
  fi
  export DISPLAY=":$(head -n1 "$HOME/display")"

  # An empty password line creates and unlocks the login keyring. Kept in the foreground so that
  # it is stopped with the rest.
  printf '\n' | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$HOME/keyring.log" 2>&1 &
  pids+=($!)
  gdbus wait --session --timeout 10 org.freedesktop.secrets ||
    echo "session: gnome-keyring-daemon did not start" >&2

  dunst >"$HOME/dunst.log" 2>&1 &
  pids+=($!)
  gdbus wait --session --timeout 10 org.freedesktop.Notifications ||
    echo "session: no notification daemon" >&2

  "$@"
  exit $?
fi

for tool in dbus-run-session Xvfb gnome-keyring-daemon dunst gdbus; do
  if ! command -v "$tool" >/dev/null; then
    echo "session: $tool is not installed" >&2
    exit 1
  fi
done

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
mkdir -m 700 -p "$home/data" "$home/config" "$home/state" "$home/cache" "$home/runtime"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_STATE_HOME="$home/state" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime"
unset GNOME_KEYRING_CONTROL DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
# A bus that starts no services on demand: what the session needs is started above, and nothing
# (portals, accessibility) is left running once the bus is gone.
cat >"$home/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$home/runtime</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-run-session --config-file="$home/bus.conf" -- "$0" --inside-session "$@"
