#!/usr/bin/env bash
# Runs "$@" against the stack the program meets on a desktop, all private to the run: a headless
# PipeWire with the loopback device, a session bus, an X server, and umockdev's USB bus.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
support=$(cd "$here/../../support" && pwd)
exec "$here/with-audio-session.sh" "$support/with-xvfb.sh" "$support/umockdev-run.sh" "$@"
