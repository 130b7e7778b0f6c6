#!/usr/bin/env bash
# Installs what is missing, builds, and starts the panel. Run it as the desktop user: the
# audio server and the session bus the panel talks to are that user's.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DK7_BUILD_TESTS=OFF -DK7_BUILD_BENCH=OFF

# What the panel needs beyond this program; see the README.
if [ "$(id -u)" -eq 0 ]; then
  echo "run.sh: running as root; the panel wants the desktop user's audio server and session bus." >&2
fi
rule_found=
for d in /etc/udev/rules.d /usr/lib/udev/rules.d /lib/udev/rules.d /usr/local/lib/udev/rules.d; do
  [ -e "$d/70-k7-panel.rules" ] && rule_found=1
done
[ -n "$rule_found" ] ||
  echo "run.sh: the udev rule 70-k7-panel.rules is not installed; the interface's controls need it (README: Device access)." >&2
snippet_found=
for d in "${XDG_CONFIG_HOME:-$HOME/.config}/pipewire/pipewire.conf.d" /etc/pipewire/pipewire.conf.d; do
  [ -e "$d/k7-virtual-device.conf" ] && snippet_found=1
done
[ -n "$snippet_found" ] ||
  echo "run.sh: the virtual loopback device is not installed; the panel waits for it (README: The virtual loopback device)." >&2

exec "${K7_BUILD_DIR:-$root/build}/panel/app/K7_Controller" "$@"
