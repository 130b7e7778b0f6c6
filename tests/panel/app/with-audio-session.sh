#!/usr/bin/env bash
# Runs "$@" against the services the program meets in a desktop session, without a display: a
# headless PipeWire with WirePlumber and the loopback device, and a session bus, all private to
# the run.
set -euo pipefail
support=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../support" && pwd)
exec "$support/with-pipewire.sh" bash -c '
  # The session bus wrapper gives XDG_RUNTIME_DIR a folder of its own: point PipeWire clients
  # at the server started here.
  export PIPEWIRE_RUNTIME_DIR=$XDG_RUNTIME_DIR
  exec "$0/with-session-bus.sh" "$@"' "$support" "$@"
