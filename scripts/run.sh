#!/usr/bin/env bash
# Installs what is missing, builds, and starts the panel.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DK7_BUILD_TESTS=OFF -DK7_BUILD_BENCH=OFF
exec "${K7_BUILD_DIR:-$root/build}/panel/app/K7_Controller" "$@"
