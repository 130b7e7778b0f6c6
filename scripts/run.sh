#!/usr/bin/env bash
# Sets the panel up and starts it. Run it as the desktop user: the audio server and the
# session bus the panel talks to are that user's. Each step says in one line what it did or
# that nothing was needed, so a second run goes straight to starting the panel:
#  - the Debian packages that are missing (through sudo);
#  - once per machine, through sudo: the udev rule that lets the user at the seat open the
#    interface, after which udev re-reads its rules and applies them to a plugged-in interface;
#  - the build in build/ ($K7_BUILD_DIR), installed under ~/.local ($K7_PREFIX);
#  - once per user: the PipeWire snippets for the virtual loopback device and the sample rates,
#    and a restart of the user's PipeWire to load them;
#  - a login item left by an older set-up is pointed at the installed program;
# then it starts the installed panel with the arguments given.
# K7_NO_BUILD=1 installs the build as it is; K7_SETUP_ONLY=1 sets up without starting the panel;
# K7_UDEV_RULES_DIR puts the rule elsewhere than /etc/udev/rules.d (tests).
# As root (through sudo or not) it refuses before it does anything: it would set the panel up
# in root's home and start one that cannot reach the user's audio server or session bus.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup-common.sh"
if [ "$(id -u)" -eq 0 ]; then
  say root "refused: run 'bash $0' as the desktop user, without sudo; it asks for the sudo password where a step needs it" >&2
  exit 1
fi
build=${K7_BUILD_DIR:-$root/build}
programs=(K7_Controller K7LaunchHelper)

# The Exec value that starts program $1, quoted the way the panel writes its login item.
desktop_exec() {
  local path=$1 body="" quote="" c i
  local reserved=$' \t\n"\'\\><~|&;$*?#()`'
  for ((i = 0; i < ${#path}; i++)); do
    c=${path:i:1}
    [[ $reserved == *"$c"* ]] && quote=1
    case $c in '"' | '`' | '$' | '\') body+='\' ;; esac
    body+=$c
    [ "$c" != % ] || body+=%
  done
  [ -z "$quote" ] || body="\"$body\""
  printf '%s' "${body//\\/\\\\}"
}

if [ -z "${K7_NO_BUILD:-}" ]; then
  for p in "${programs[@]}"; do
    if [ ! -x "$build/panel/app/$p" ]; then
      say build "the panel is built in $build first; the first build takes a few minutes"
      break
    fi
  done
fi
"$root/scripts/install-deps.sh"

# Once per machine: the udev rule. A rule of that name in /etc/udev/rules.d overrides one that
# a package put into udev's own folders, so the first one found is the one that counts.
rule=$root/panel/resources/$rule_name
installed_rule=
rule_dirs=("$rules_dir")
[ -n "${K7_UDEV_RULES_DIR:-}" ] || rule_dirs+=(/usr/lib/udev/rules.d /lib/udev/rules.d)
for d in "${rule_dirs[@]}"; do
  if [ -e "$d/$rule_name" ]; then
    ! cmp -s "$rule" "$d/$rule_name" || installed_rule=$d/$rule_name
    break
  fi
done
vendor=$(sed -n 's/.*ATTR{idVendor}=="\([0-9a-f]*\)".*/\1/p' "$rule")
product=$(sed -n 's/.*ATTR{idProduct}=="\([0-9a-f]*\)".*/\1/p' "$rule")
trigger=(udevadm trigger --subsystem-match=usb "--attr-match=idVendor=$vendor"
  "--attr-match=idProduct=$product")
by_hand="as root, run: install -D -m 644 $(printf '%q %q' "$rule" "$rules_dir/$rule_name") && udevadm control --reload && ${trigger[*]}"
if [ -n "$installed_rule" ]; then
  say "udev rule" "nothing needed ($installed_rule is current)"
else
  if ! command -v sudo >/dev/null; then
    say "udev rule" "not installed, it needs root; $by_hand"
  elif ! sudo install -D -m 644 "$rule" "$rules_dir/$rule_name"; then
    say "udev rule" "could not install $rules_dir/$rule_name; $by_hand"
  elif ! command -v udevadm >/dev/null; then
    say "udev rule" "installed $rules_dir/$rule_name; udev is not installed here"
  elif ! sudo udevadm control --reload; then
    say "udev rule" "installed $rules_dir/$rule_name; udev is not running here, it reads the rule when it starts"
  else
    sudo "${trigger[@]}" || true
    say "udev rule" "installed $rules_dir/$rule_name; udev re-read its rules and applied them to a plugged-in interface"
  fi
fi

# The build: only what changed is rebuilt, and nothing when nothing did.
if [ -n "${K7_NO_BUILD:-}" ]; then
  say build "skipped (K7_NO_BUILD): installing $build as it is"
else
  log=$(mktemp)
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${K7_BUILD_TYPE:-RelWithDebInfo}" \
      -DK7_BUILD_TESTS=OFF -DK7_BUILD_BENCH=OFF >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
  fi
  # Ninja's lines show the progress; its two lines for a build with nothing to do do not.
  set +e
  cmake --build "$build" --parallel "$(nproc)" --target "${programs[@]}" 2>&1 | tee "$log" |
    grep -v -e '^\[0/[0-9]*\] Re-checking globbed directories' -e '^ninja: no work to do'
  status=${PIPESTATUS[0]}
  set -e
  if [ "$status" -ne 0 ]; then
    rm -f "$log"
    say build "failed"
    exit 1
  fi
  if grep -q '^ninja: no work to do' "$log"; then
    say build "nothing needed (up to date)"
  else
    say build "built the panel in $build"
  fi
  rm -f "$log"
fi

# The install for this user; cmake --install copies only what is newer.
for p in "${programs[@]}"; do
  [ -x "$build/panel/app/$p" ] || { say install "no $p in $build: build first" >&2; exit 1; }
done
if ! out=$(cmake --install "$build" --prefix "$prefix" 2>&1); then
  echo "$out" >&2
  say install "failed"
  exit 1
fi
count=$(grep -c '^-- Installing: ' <<<"$out" || true)
if [ "$count" -eq 0 ]; then
  say install "nothing needed (up to date in $prefix)"
else
  say install "installed $count files into $prefix"
fi

# Once per user: the PipeWire snippets, and PipeWire restarted when it has not read them.
changed=()
for s in "${snippets[@]}"; do
  if ! cmp -s "$prefix/share/k7/pipewire/$s" "$pipewire_conf_d/$s"; then
    mkdir -p "$pipewire_conf_d"
    install -m 644 "$prefix/share/k7/pipewire/$s" "$pipewire_conf_d/$s"
    changed+=("$s")
  fi
done
if [ ${#changed[@]} -gt 0 ]; then
  say "PipeWire snippets" "installed ${changed[*]} into $pipewire_conf_d"
  restart_pipewire "to load the new snippets" "$pipewire_conf_d/${snippets[0]}" || true
else
  say "PipeWire snippets" "nothing needed (current in $pipewire_conf_d)"
  if ! pipewire_reachable; then
    say PipeWire "nothing needed (not running; it reads its configuration when it starts)"
  elif snippet_nodes_present "$pipewire_conf_d/${snippets[0]}"; then
    say PipeWire "nothing needed (the virtual loopback device is there)"
  else
    restart_pipewire "to load the virtual loopback device" "$pipewire_conf_d/${snippets[0]}" || true
  fi
fi

# The panel registers its login item when it starts; one that names another program (a build
# folder, by an older set-up) is pointed at the installed one here, keeping the user's switch.
helper=$prefix/bin/K7LaunchHelper
wanted=$(desktop_exec "$helper")
if [ ! -f "$autostart_entry" ]; then
  say "login item" "nothing needed (the panel registers it when it starts)"
else
  current=$(sed -n 's/^Exec=//p' "$autostart_entry" | head -n 1)
  if [ "$current" = "$wanted" ]; then
    say "login item" "nothing needed (it starts $helper)"
  else
    tmp=$(mktemp "$autostart_entry.XXXXXX")
    EXEC="Exec=$wanted" awk '!done && /^Exec=/ { print ENVIRON["EXEC"]; done = 1; next } { print }
      END { if (!done) print ENVIRON["EXEC"] }' "$autostart_entry" >"$tmp"
    chmod --reference="$autostart_entry" "$tmp"
    mv "$tmp" "$autostart_entry"
    say "login item" "now starts $helper (it started ${current:-nothing})"
  fi
fi

if [ -n "${K7_SETUP_ONLY:-}" ]; then
  say panel "not started (K7_SETUP_ONLY)"
  exit 0
fi
say panel "starting $prefix/bin/K7_Controller"
exec "$prefix/bin/K7_Controller" "$@"
