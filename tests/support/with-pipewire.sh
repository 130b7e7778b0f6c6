#!/usr/bin/env bash
# Runs "$@" against a headless PipeWire + WirePlumber of its own: fresh runtime, config and state
# folders, the panel's virtual device and a stand-in for the interface's audio device. The
# daemons are stopped by PID when the command ends.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
snippet=$root/panel/resources/pipewire/k7-virtual-device.conf

dir=$(mktemp -d /tmp/k7-pw.XXXXXX) || exit 1
pw_pid= wp_pid=
stop() {
  local p
  for p in $wp_pid $pw_pid; do
    kill "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  rm -rf "$dir"
}
trap stop EXIT

mkdir -p "$dir/run" "$dir/config/pipewire/k7-ci-pipewire.conf.d" \
  "$dir/config/wireplumber/main.lua.d" "$dir/state"
chmod 700 "$dir/run"
cp "$here/k7-ci-pipewire.conf" "$dir/config/pipewire/"
# Benchmarks may allow more rates than the tests' server does.
if [ -n "${K7_PIPEWIRE_ALLOWED_RATES:-}" ]; then
  sed -i "s/^\( *default.clock.allowed-rates *=\).*/\1 [ $K7_PIPEWIRE_ALLOWED_RATES ]/" \
    "$dir/config/pipewire/k7-ci-pipewire.conf"
fi
cp "$snippet" "$dir/config/pipewire/k7-ci-pipewire.conf.d/"
# WirePlumber 0.4 exits without a session bus unless its D-Bus users are off; never touch
# real cards.
cat >"$dir/config/wireplumber/main.lua.d/51-k7-headless.lua" <<'LUA'
alsa_monitor.properties["alsa.reserve"] = false
default_access.properties["enable-flatpak-portal"] = false
alsa_monitor.enable = function() end
v4l2_monitor.enable = function() end
libcamera_monitor.enable = function() end
LUA

export XDG_RUNTIME_DIR=$dir/run XDG_CONFIG_HOME=$dir/config XDG_STATE_HOME=$dir/state
unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS
export PIPEWIRE_LOG_SYSTEMD=false

pipewire -c k7-ci-pipewire.conf >"$dir/pipewire.log" 2>&1 &
pw_pid=$!
for _ in $(seq 1 100); do
  timeout 2 pw-cli info 0 >/dev/null 2>&1 && break
  kill -0 "$pw_pid" 2>/dev/null || { cat "$dir/pipewire.log" >&2; exit 1; }
  sleep 0.05
done
wireplumber >"$dir/wireplumber.log" 2>&1 &
wp_pid=$!
# Ready when the session manager has configured the ports of every node.
ready=
for _ in $(seq 1 200); do
  ports=$(timeout 2 pw-link -i 2>/dev/null)
  if grep -q '^ZYL Tarn Device_UID:playback_AUX7$' <<<"$ports" &&
     grep -q '^ZYL Tarn Device_UID.loopback:input_AUX7$' <<<"$ports" &&
     grep -q '^k7_usb_capture:input_AUX5$' <<<"$ports" &&
     grep -q '^k7_usb_playback:playback_AUX3$' <<<"$ports" &&
     timeout 2 pw-metadata 0 2>/dev/null | grep -q default.audio.sink; then
    ready=1
    break
  fi
  kill -0 "$wp_pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$ready" ]; then
  echo "with-pipewire.sh: the audio graph did not come up" >&2
  cat "$dir/pipewire.log" "$dir/wireplumber.log" >&2
  exit 1
fi
# A test that takes the server away stops these by PID and starts its own in the same folders
# (tests/support/pipewire/PipeWireDaemons).
export K7_PIPEWIRE_PID=$pw_pid K7_WIREPLUMBER_PID=$wp_pid K7_PIPEWIRE_DIR=$dir
"$@"
status=$?
[ $status -eq 0 ] || cat "$dir/wireplumber.log" >&2
exit $status
