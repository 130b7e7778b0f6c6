#!/usr/bin/env bash
# Fails when a text of the panel that goes through translation has no English translation:
# runs lupdate over every panel folder into a copy of the translation file and looks for
# entries it had to add or left unfinished.
set -euo pipefail
lupdate=$1 root=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/k7-ts.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cp "$root/panel/resources/translations/k7_en.ts" "$tmp/k7_en.ts"
"$lupdate" -silent -no-obsolete -locations none -I "$root" "$root/panel" -ts "$tmp/k7_en.ts" >"$tmp/log" 2>&1 ||
  { cat "$tmp/log"; exit 1; }
if grep -B2 'type="unfinished"' "$tmp/k7_en.ts"; then
  echo "texts above have no English translation in panel/resources/translations/k7_en.ts" >&2
  exit 1
fi
