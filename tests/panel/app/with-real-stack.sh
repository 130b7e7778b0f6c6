#!/usr/bin/env bash
# Runs "$@" against the stack the program meets on a desktop, all private to the run: a headless
# PipeWire with the loopback device, a session bus, an X server, and umockdev's USB bus.
set -euo pipefail
support=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../support" && pwd)
exec "$support/with-pipewire.sh" bash -c '
  # The session bus wrapper gives XDG_RUNTIME_DIR a folder of its own: point PipeWire clients
  # at the server started here.
  export PIPEWIRE_RUNTIME_DIR=$XDG_RUNTIME_DIR
  exec "$0/with-session-bus.sh" "$0/with-xvfb.sh" "$0/umockdev-run.sh" "$@"' "$support" "$@"
