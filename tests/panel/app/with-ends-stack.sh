#!/usr/bin/env bash
# Runs "$@" against a headless PipeWire with WirePlumber and a session bus (with-audio-session.sh)
# where name lookups wait for a name server that never answers (with-silent-name-server.sh).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exec "$here/with-audio-session.sh" "$here/../../support/with-silent-name-server.sh" "$@"
