#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks that both programs, the desktop
# entry, the icon and the PipeWire snippets land where they are looked for, and nothing
# outside the prefix.
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/k7-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
status=0
for f in bin/K7_Controller bin/K7LaunchHelper; do
  [ -x "$prefix/$f" ] || { echo "missing program $f"; status=1; }
done
for f in share/applications/com.zyl.zylTarn.k7.desktop \
         share/icons/hicolor/scalable/apps/com.zyl.zylTarn.k7.svg \
         share/k7/pipewire/k7-virtual-device.conf share/k7/pipewire/k7-sample-rates.conf; do
  [ -s "$prefix/$f" ] || { echo "missing file $f"; status=1; }
done
if [ -f "$prefix/share/applications/com.zyl.zylTarn.k7.desktop" ]; then
  desktop-file-validate "$prefix/share/applications/com.zyl.zylTarn.k7.desktop" || status=1
  grep -qxF "Exec=$prefix/bin/K7_Controller" "$prefix/share/applications/com.zyl.zylTarn.k7.desktop" ||
    { echo "the desktop entry does not name the installed program"; status=1; }
fi
while read -r f; do
  case $f in "$prefix"/*) ;; *) echo "installed outside the prefix: $f"; status=1 ;; esac
done <"$build/install_manifest.txt"
exit $status
