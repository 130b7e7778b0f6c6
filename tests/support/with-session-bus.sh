#!/usr/bin/env bash
# Runs a test under a private D-Bus session bus and empty XDG folders of its own, so it
# neither sees nor changes the user's session. The bus is stopped by its PID afterwards.
set -uo pipefail
tmp=$(mktemp -d "${TMPDIR:-/tmp}/k7-login.XXXXXX")
bus_pid=""
cleanup() {
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/config" "$tmp/data" "$tmp/data-dirs" "$tmp/runtime"
chmod 700 "$tmp/runtime"

if ! dbus-daemon --session --fork --nopidfile --address="unix:path=$tmp/bus" \
     --print-address=1 --print-pid=1 >"$tmp/bus.info" 2>"$tmp/bus.log"; then
  echo "cannot start a session bus:" >&2
  cat "$tmp/bus.log" >&2
  exit 1
fi
{ read -r address && read -r bus_pid; } <"$tmp/bus.info"

export DBUS_SESSION_BUS_ADDRESS=$address
export XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data XDG_DATA_DIRS=$tmp/data-dirs
export XDG_RUNTIME_DIR=$tmp/runtime
unset K7_LAUNCH_HELPER
"$@"
