#!/usr/bin/env bash
# Runs a command as a new user's desktop session would: a fresh HOME with its XDG folders, a
# private session bus, an X server (Xvfb), an unlocked Secret Service (gnome-keyring) and a
# notification daemon (dunst). Everything started here is stopped before it returns; the
# command's status is its status.
set -u

if [ "${1:-}" = "--inside" ]; then
  shift
  pids=()
  stop_all() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  }
  trap stop_all EXIT

  Xvfb -displayfd 5 -screen 0 1280x900x24 -nolisten tcp 5>"$HOME/.display" 2>"$HOME/.xvfb.log" &
  pids+=($!)
  for _ in $(seq 600); do [ -s "$HOME/.display" ] && break; sleep 0.1; done
  if [ ! -s "$HOME/.display" ]; then
    echo "session: Xvfb did not start" >&2
    cat "$HOME/.xvfb.log" >&2
    exit 1
  fi
  export DISPLAY=":$(head -n1 "$HOME/.display")"

  # An empty password creates the login keyring and unlocks it. In the foreground, so that it is
  # stopped with the rest.
  printf '\n' | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$HOME/.keyring.log" 2>&1 &
  pids+=($!)
  gdbus wait --session --timeout 60 org.freedesktop.secrets ||
    echo "session: gnome-keyring-daemon did not start" >&2

  dunst >"$HOME/.dunst.log" 2>&1 &
  pids+=($!)
  gdbus wait --session --timeout 60 org.freedesktop.Notifications ||
    echo "session: no notification daemon" >&2

  "$@"
  exit $?
fi

for tool in dbus-run-session dbus-monitor Xvfb gnome-keyring-daemon dunst gdbus xdotool import \
  zbarimg tesseract; do
  if ! command -v "$tool" >/dev/null; then
    echo "session: $tool is not installed" >&2
    exit 1
  fi
done

home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
mkdir -m 700 -p "$home/.local/share" "$home/.config" "$home/.local/state" "$home/.cache" \
  "$home/.run"
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_STATE_HOME="$home/.local/state" XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/.run"
# Settings stay in memory and no accessibility bridge is looked for: the session runs neither
# dconf nor the accessibility bus, and the application would only warn about each.
export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
unset GNOME_KEYRING_CONTROL DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY RUSKEL_DATA_DIR \
  RUSKEL_SECRET_STORE RUSKEL_PORT
# A bus that starts no service on demand, so nothing outlives it; monitoring is allowed so that
# the test can watch the notifications the application sends.
cat >"$home/.bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$home/.run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-run-session --config-file="$home/.bus.conf" -- "$0" --inside "$@"
