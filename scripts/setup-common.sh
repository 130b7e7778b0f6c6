# shellcheck shell=bash
# Shared by run.sh and uninstall.sh (sourced): where the panel is installed for this user, and
# reloading the user's PipeWire.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
prefix=${K7_PREFIX:-$HOME/.local}
# A relative $XDG_CONFIG_HOME is ignored, as the panel does (the base-directory rules say so).
case ${XDG_CONFIG_HOME:-} in
  /*) config_home=$XDG_CONFIG_HOME ;;
  *) config_home=$HOME/.config ;;
esac
pipewire_conf_d=$config_home/pipewire/pipewire.conf.d
snippets=(k7-virtual-device.conf k7-sample-rates.conf)
autostart_entry=$config_home/autostart/ZYL.K7LaunchHelper.desktop
rule_name=70-k7-panel.rules
rules_dir=${K7_UDEV_RULES_DIR:-/etc/udev/rules.d}

# One line per step: "<script>: <step>: <what it did, or that nothing was needed>".
say() { echo "$(basename "$0"): $1: $2"; }

pipewire_reachable() { timeout 3 pw-cli info 0 >/dev/null 2>&1; }

# The node names that the virtual device's snippet in $1 creates.
snippet_nodes() { sed -n 's/^ *node\.name *= *"\([^"]*\)".*/\1/p' "$1"; }

# True when every node of the snippet $1 is in the running PipeWire.
snippet_nodes_present() {
  local nodes node
  nodes=$(timeout 3 pw-cli ls Node 2>/dev/null | sed -n 's/^[[:space:]]*node\.name = "\(.*\)"$/\1/p')
  while IFS= read -r node; do
    [ -z "$node" ] || grep -qxF "$node" <<<"$nodes" || return 1
  done < <(snippet_nodes "$1")
}

# Restarts the user's PipeWire so that it reads its configuration again, or says what to run
# where that cannot be done from here. $1: what for ("to load ..."); $2: the virtual device's snippet,
# whose nodes are waited for after a restart (none when it was removed).
restart_pipewire() {
  local why=$1 snippet=${2:-} units=() unit i
  if timeout 5 systemctl --user is-active --quiet pipewire.service 2>/dev/null; then
    for unit in pipewire pipewire-pulse wireplumber; do
      [ "$(timeout 5 systemctl --user show -p LoadState --value "$unit.service" 2>/dev/null)" = loaded ] &&
        units+=("$unit")
    done
    if timeout 30 systemctl --user restart "${units[@]}"; then
      [ -n "$snippet" ] || { say PipeWire "restarted ${units[*]} $why"; return 0; }
      for i in $(seq 1 50); do
        if snippet_nodes_present "$snippet"; then
          say PipeWire "restarted ${units[*]} $why; the virtual loopback device is there"
          return 0
        fi
        sleep 0.1
      done
      say PipeWire "restarted ${units[*]} $why, but the virtual loopback device did not appear: see journalctl --user -u pipewire"
      return 1
    fi
    say PipeWire "restarting failed; run: systemctl --user restart ${units[*]}"
    return 1
  fi
  if pipewire_reachable; then
    say PipeWire "runs outside systemd here; $why, restart it: log out and back in, or run:"
    cat <<'END'
    pkill -u "$USER" -x wireplumber; pkill -u "$USER" -x pipewire-pulse; pkill -u "$USER" -x pipewire
    for p in pipewire pipewire-pulse wireplumber; do setsid -f $p >/dev/null 2>&1; sleep 1; done
END
    return 1
  fi
  say PipeWire "nothing needed (not running; it reads its configuration when it starts)"
}
