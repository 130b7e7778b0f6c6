#!/bin/sh
# Runs a test under umockdev's preload. Testbeds live in a private TMPDIR that is removed
# afterwards, so an aborted run leaves nothing behind in the shared one.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/k7-umockdev.XXXXXX") || exit 1
TMPDIR=$dir umockdev-wrapper "$@"
status=$?
rm -rf "$dir"
exit $status
