#!/usr/bin/env bash
# Runs "$@" where every name lookup goes to a name server that never answers. A network and a
# mount namespace of the run's own route the server's address into the loopback device, which
# drops what is sent to an address it does not have, and a resolv.conf bound over the system's
# names that server alone. Nothing leaves the machine, and services reached through sockets in
# the file system (the session bus, PipeWire, an X server) are still there.
# $K7_SILENT_NAME_SERVER is the server's address inside.
set -euo pipefail
server=10.53.53.53
if [ "${K7_SILENT_NAME_SERVER:-}" != "$server" ]; then
  # As root the namespaces need nothing else; anyone else maps themself to root in a user
  # namespace of their own.
  own_user=(--user --map-root-user)
  [ "$(id -u)" = 0 ] && own_user=()
  exec env K7_SILENT_NAME_SERVER=$server unshare "${own_user[@]}" --net --mount -- "$0" "$@"
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/k7-names.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
ip link set lo up
ip route add "$server/32" dev lo
# One try that waits long: a lookup outlives any end a test waits for.
printf 'nameserver %s\noptions timeout:30 attempts:1\n' "$server" >"$tmp/resolv.conf"
mount --bind "$tmp/resolv.conf" /etc/resolv.conf
"$@"
