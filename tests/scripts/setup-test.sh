#!/usr/bin/env bash
# The set-up as a desktop user meets it: run.sh and uninstall.sh of a clone and a build that
# belong to an ordinary account, in a scratch home whose name has a space. The udev rule goes
# into scratch folders and udevadm and sudo are stand-ins that record their calls; as root run.sh
# refuses before it installs anything. A headless PipeWire of the account's own, started with
# the stock configuration, shows that the installed snippets load.
# Usage: setup-test.sh <source dir> <build dir>. Needs root (to act as the account).
set -uo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root to create and act as an ordinary account; skipped"
  exit 77
fi
user=k7-setup-test
id -u "$user" >/dev/null 2>&1 ||
  useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin "$user" 2>/dev/null || id -u "$user" >/dev/null || exit 1

tmp=$(mktemp -d /tmp/k7-setup.XXXXXX) || exit 1
pw_pid= panel_pid=
cleanup() {
  local p
  for p in $panel_pid $pw_pid; do
    kill "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
chmod 755 "$tmp"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# expect <file> <regex>: a line of the file matches.
expect() { grep -qE -- "$2" "$1" || { fail "no line matching '$2' in:"; sed 's/^/    /' "$1"; }; }

# The account's clone and build: the sources, and what `cmake --install` takes from the build
# (its install scripts, moved to the new place, and the files they name).
clone=$tmp/clone
ubuild=$clone/build
mkdir -p "$clone"
tar -C "$src" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$clone" -xf -
mkdir -p "$ubuild"
(cd "$build" && find . -name cmake_install.cmake) | while read -r f; do
  mkdir -p "$ubuild/$(dirname "$f")"
  sed -e "s|$build|$ubuild|g" -e "s|$src|$clone|g" "$build/$f" >"$ubuild/$f"
done
grep -rhoE "\"$build/[^\"\$]+\"" --include=cmake_install.cmake "$build" | tr -d '"' | sort -u |
  while read -r f; do
    [ -f "$f" ] && [ "${f##*/}" != cmake_install.cmake ] || continue
    mkdir -p "$ubuild/$(dirname "${f#"$build"/}")"
    cp "$f" "$ubuild/${f#"$build"/}"
  done

# Stand-ins for udevadm and sudo that record their calls (and sudo runs the command as is).
mkdir -p "$tmp/stub" "$tmp/log"
printf '#!/bin/sh\necho "udevadm $*" >>"%s/log/calls"\n' "$tmp" >"$tmp/stub/udevadm"
printf '#!/bin/sh\necho "sudo $*" >>"%s/log/calls"\nexec "$@"\n' "$tmp" >"$tmp/stub/sudo"
chmod 755 "$tmp/stub/udevadm" "$tmp/stub/sudo"
home="$tmp/desk user"
mkdir -p "$home" "$tmp/run" "$tmp/rules-user" "$tmp/rules-root" "$tmp/root-home" "$tmp/root-run"
chown -R "$user:" "$clone" "$home" "$tmp/run" "$tmp/rules-user" "$tmp/log"
chmod 700 "$tmp/run"

base_env=(PATH="$tmp/stub:/usr/local/bin:/usr/bin:/bin" LANG=C.UTF-8 K7_SETUP_ONLY=1 K7_NO_BUILD=1)
as_user() {
  setpriv --reuid="$user" --regid="$user" --init-groups env -i "${base_env[@]}" \
    HOME="$home" USER="$user" LOGNAME="$user" XDG_RUNTIME_DIR="$tmp/run" \
    K7_UDEV_RULES_DIR="$tmp/rules-user" "$@"
}
as_root() {
  env -i "${base_env[@]}" HOME="$tmp/root-home" XDG_RUNTIME_DIR="$tmp/root-run" \
    K7_UDEV_RULES_DIR="$tmp/rules-root" \
    K7_BUILD_DIR="$ubuild" "$@"
}
# run <who> <script> <log>: runs a set-up script of the clone; its output goes to the log.
run() {
  : >"$tmp/log/calls"
  chown "$user:" "$tmp/log/calls"
  "as_$1" bash "$clone/scripts/$2" >"$3" 2>&1 || fail "$2 as $1 exited with $?"
}
# every_line_says <log> <regex>: every line of the log matches.
every_line_says() {
  if grep -vqE -- "$2" "$1"; then
    fail "lines not matching '$2':"
    grep -vE -- "$2" "$1" | sed 's/^/    /'
  fi
}
snapshot() { find "$home" "$tmp/rules-user" -printf '%p %s %T@ %m %u\n' | sort; }

rule=$src/panel/resources/70-k7-panel.rules
vendor=$(sed -n 's/.*ATTR{idVendor}=="\([0-9a-f]*\)".*/\1/p' "$rule")
product=$(sed -n 's/.*ATTR{idProduct}=="\([0-9a-f]*\)".*/\1/p' "$rule")
prefix=$home/.local
conf_d=$home/.config/pipewire/pipewire.conf.d
entry=$home/.config/autostart/ZYL.K7LaunchHelper.desktop
# The login item's Exec value for the helper in the scratch home: quoted for its space.
exec_line="Exec=\"$prefix/bin/K7LaunchHelper\""

echo "== first run as the account, with a login item left by a set-up from a build folder"
mkdir -p "$(dirname "$entry")"
printf '[Desktop Entry]\nType=Application\nName=K7LaunchHelper\nExec=/home/old/k7/build/panel/app/K7LaunchHelper\n' >"$entry"
chown -R "$user:" "$home/.config"
run user run.sh "$tmp/log/first"
cat "$tmp/log/first"
expect "$tmp/log/first" "^install-deps.sh: packages: nothing needed"
expect "$tmp/log/first" "^run.sh: udev rule: installed $tmp/rules-user/70-k7-panel.rules; udev re-read"
expect "$tmp/log/first" "^run.sh: install: installed [0-9]+ files into $prefix$"
expect "$tmp/log/first" "^run.sh: PipeWire snippets: installed k7-virtual-device.conf k7-sample-rates.conf "
expect "$tmp/log/first" "^run.sh: login item: now starts $prefix/bin/K7LaunchHelper \(it started /home/old/"
expect "$tmp/log/first" "^run.sh: panel: not started"
expect "$tmp/log/calls" "^sudo install -D -m 644 .*/70-k7-panel.rules $tmp/rules-user/70-k7-panel.rules$"
expect "$tmp/log/calls" "^sudo udevadm control --reload$"
expect "$tmp/log/calls" "^udevadm trigger --subsystem-match=usb --attr-match=idVendor=$vendor --attr-match=idProduct=$product$"
cmp -s "$rule" "$tmp/rules-user/70-k7-panel.rules" || fail "the udev rule was not installed as it is"

echo "== the installed files"
for f in bin/K7_Controller bin/K7LaunchHelper; do
  [ -x "$prefix/$f" ] || fail "no program $prefix/$f"
done
desktop=$prefix/share/applications/com.zyl.zylTarn.k7.desktop
desktop-file-validate "$desktop" || fail "the installed desktop entry is not valid"
grep -qxF "Exec=\"$prefix/bin/K7_Controller\"" "$desktop" ||
  fail "the desktop entry does not start the installed program: $(grep ^Exec= "$desktop")"
[ -s "$prefix/share/icons/hicolor/scalable/apps/com.zyl.zylTarn.k7.svg" ] || fail "no icon"
for s in k7-virtual-device.conf k7-sample-rates.conf; do
  cmp -s "$src/panel/resources/pipewire/$s" "$prefix/share/k7/pipewire/$s" || fail "$s not in share/k7"
  cmp -s "$src/panel/resources/pipewire/$s" "$conf_d/$s" || fail "$s not in $conf_d"
done
while read -r f; do
  case $f in "$prefix"/*) ;; *) fail "installed outside $prefix: $f" ;; esac
  [ "$(stat -c %U "$f")" = "$user" ] || fail "$f does not belong to $user"
done <"$ubuild/install_manifest.txt"
grep -qxF "$exec_line" "$entry" || fail "the login item does not start the installed helper: $(grep ^Exec= "$entry")"

echo "== a headless PipeWire of the account's own, stock configuration plus the installed snippets"
setpriv --reuid="$user" --regid="$user" --init-groups env -i HOME="$home" XDG_RUNTIME_DIR="$tmp/run" \
  PATH=/usr/bin:/bin PIPEWIRE_LOG_SYSTEMD=false pipewire >"$tmp/log/pipewire" 2>&1 &
pw_pid=$!
pw() { as_user timeout 5 "$@" 2>/dev/null; }
for _ in $(seq 1 300); do
  pw pw-cli info 0 >/dev/null && break
  kill -0 "$pw_pid" 2>/dev/null || { fail "PipeWire did not start:"; cat "$tmp/log/pipewire"; break; }
  sleep 0.1
done
nodes=$(pw pw-cli ls Node | sed -n 's/^[[:space:]]*node\.name = "\(.*\)"$/\1/p')
snippet_nodes=$(sed -n 's/^ *node\.name *= *"\([^"]*\)".*/\1/p' "$conf_d/k7-virtual-device.conf")
[ -n "$snippet_nodes" ] || fail "the virtual device's snippet names no node"
while IFS= read -r n; do
  grep -qxF "$n" <<<"$nodes" || fail "node \"$n\" of the virtual device is not in PipeWire: $nodes"
done <<<"$snippet_nodes"
pw pw-metadata -n settings 0 clock.allowed-rates | grep -q "\[ 44100, 48000, 88200, 96000, 176400, 192000 \]" ||
  fail "PipeWire does not allow the six rates: $(pw pw-metadata -n settings 0 clock.allowed-rates)"

echo "== the installed panel registers the same login item"
setpriv --reuid="$user" --regid="$user" --init-groups env -i HOME="$home" XDG_RUNTIME_DIR="$tmp/run" \
  PATH=/usr/bin:/bin LANG=C.UTF-8 QT_QPA_PLATFORM=offscreen K7_USB=emulated K7_AUDIO=simulated \
  "$prefix/bin/K7_Controller" >"$tmp/log/panel" 2>&1 &
panel_pid=$!
for _ in $(seq 1 300); do
  grep -q "auto start register ok" "$tmp/log/panel" && break
  sleep 0.1
done
kill "$panel_pid"
wait "$panel_pid"
panel_pid=
expect "$tmp/log/panel" "auto start register ok"
grep -qxF "$exec_line" "$entry" || fail "the panel's login item differs: $(grep ^Exec= "$entry")"

echo "== a second run changes nothing"
before=$(snapshot)
run user run.sh "$tmp/log/second"
cat "$tmp/log/second"
every_line_says "$tmp/log/second" ": (nothing needed|skipped|not started)"
expect "$tmp/log/second" "^run.sh: PipeWire: nothing needed \(the virtual loopback device is there\)"
[ ! -s "$tmp/log/calls" ] || fail "the second run called: $(cat "$tmp/log/calls")"
[ "$before" = "$(snapshot)" ] || fail "the second run changed files: $(diff <(echo "$before") <(snapshot))"

echo "== a login item switched off by the user stays off when it is pointed at the installed helper"
printf '[Desktop Entry]\nType=Application\nExec=/home/old/k7/build/panel/app/K7LaunchHelper\nHidden=true\n' >"$entry"
run user run.sh "$tmp/log/off"
expect "$tmp/log/off" "^run.sh: login item: now starts "
grep -qxF "$exec_line" "$entry" || fail "the switched-off item was not pointed at the helper"
grep -qxF "Hidden=true" "$entry" || fail "the user's switch was lost"

echo "== uninstall.sh removes what run.sh installed, twice"
run user uninstall.sh "$tmp/log/uninstall"
cat "$tmp/log/uninstall"
while read -r f; do
  [ ! -e "$f" ] || fail "uninstall.sh left $f"
done <"$ubuild/install_manifest.txt"
for f in "$conf_d/k7-virtual-device.conf" "$conf_d/k7-sample-rates.conf" "$entry" "$prefix/share/k7"; do
  [ ! -e "$f" ] || fail "uninstall.sh left $f"
done
expect "$tmp/log/uninstall" "^uninstall.sh: udev rule: .*sudo rm $tmp/rules-user/70-k7-panel.rules"
run user uninstall.sh "$tmp/log/uninstall2"
every_line_says "$tmp/log/uninstall2" ": nothing needed|: udev rule: "

echo "== as root, through sudo or not: refused in one line before anything is installed"
for how in root sudo; do
  : >"$tmp/log/calls"
  as=()
  [ "$how" = root ] || as=(SUDO_USER="$user" SUDO_UID="$(id -u "$user")" SUDO_GID="$(id -g "$user")")
  as_root "${as[@]}" bash "$clone/scripts/run.sh" >"$tmp/log/$how" 2>&1
  status=$?
  cat "$tmp/log/$how"
  [ "$status" -ne 0 ] || fail "run.sh as $how exited with 0"
  [ "$(wc -l <"$tmp/log/$how")" -eq 1 ] || fail "run.sh as $how said more than one line"
  expect "$tmp/log/$how" "^run.sh: root: refused: run .* as the desktop user, without sudo; it asks for the sudo password where a step needs it$"
  [ ! -s "$tmp/log/calls" ] || fail "run.sh as $how called: $(cat "$tmp/log/calls")"
  left=$(find "$tmp/root-home" "$tmp/root-run" "$tmp/rules-root" -mindepth 1)
  [ -z "$left" ] || fail "run.sh as $how installed: $left"
done

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "all passed"
