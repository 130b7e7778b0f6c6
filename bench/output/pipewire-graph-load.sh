#!/usr/bin/env bash
# Runs PipeWireGraphLoad on a headless PipeWire of its own that also allows 176.4 and 192 kHz,
# once per rate given (default 48000 96000 192000), each as it is and with every source
# resampled (--resample-all). The build folder defaults to ./build.
#   bench/output/pipewire-graph-load.sh [rates...] [-- PipeWireGraphLoad options]
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${K7_BUILD_DIR:-$root/build}
rates=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do rates+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
[ ${#rates[@]} -gt 0 ] || rates=(48000 96000 192000)
export K7_PIPEWIRE_ALLOWED_RATES="44100 48000 88200 96000 176400 192000"
status=0
for rate in "${rates[@]}"; do
  for resample in "" --resample-all; do
    "$root/tests/support/with-pipewire.sh" "$build/bench/output/PipeWireGraphLoad" \
      --rate="$rate" $resample "$@" || status=$?
  done
done
exit $status
