#!/usr/bin/env bash
# Removes what run.sh installed for this user: the program under ~/.local ($K7_PREFIX), the
# PipeWire snippets (restarting PipeWire to drop the virtual loopback device) and the login
# item. The panel's own settings stay. The udev rule is the machine's: this says how to
# remove it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup-common.sh"

# Removes the files given that are there; prints what it did.
remove() { # <step> <files...>
  local step=$1 removed=() f
  shift
  for f in "$@"; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    rm -f -- "$f"
    removed+=("$f")
  done
  if [ ${#removed[@]} -eq 0 ]; then
    say "$step" "nothing needed (none there)"
  else
    say "$step" "removed ${removed[*]}"
  fi
}

remove program "$prefix/bin/K7_Controller" "$prefix/bin/K7LaunchHelper" \
  "$prefix/share/applications/com.zyl.zylTarn.k7.desktop" \
  "$prefix/share/icons/hicolor/scalable/apps/com.zyl.zylTarn.k7.svg" \
  "${snippets[@]/#/$prefix/share/k7/pipewire/}"
rmdir "$prefix/share/k7/pipewire" "$prefix/share/k7" 2>/dev/null || true

had_device=
[ ! -e "$pipewire_conf_d/${snippets[0]}" ] || had_device=1
remove "PipeWire snippets" "${snippets[@]/#/$pipewire_conf_d/}"
if [ -n "$had_device" ]; then
  restart_pipewire "to remove the virtual loopback device" || true
fi

remove "login item" "$autostart_entry"

if [ -e "$rules_dir/$rule_name" ]; then
  say "udev rule" "the machine's rule stays; to remove it: sudo rm $rules_dir/$rule_name && sudo udevadm control --reload"
else
  say "udev rule" "nothing needed (not in $rules_dir)"
fi
