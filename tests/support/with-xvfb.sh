#!/usr/bin/env bash
# Runs a test under a private X server (xvfb-run picks a free display and stops the server).
set -euo pipefail
exec xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" env QT_QPA_PLATFORM=xcb "$@"
