#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks that both programs, the desktop
# entry and the icon land where the desktop looks for them.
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
         share/icons/hicolor/scalable/apps/com.zyl.zylTarn.k7.svg; do
  [ -s "$prefix/$f" ] || { echo "missing file $f"; status=1; }
done
if [ -f "$prefix/share/applications/com.zyl.zylTarn.k7.desktop" ]; then
  desktop-file-validate "$prefix/share/applications/com.zyl.zylTarn.k7.desktop" || status=1
fi
exit $status
