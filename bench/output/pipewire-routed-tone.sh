#!/usr/bin/env bash
# Runs PipeWireRoutedTone on a headless PipeWire of its own, quiet and then beside
#   stress-ng --cpu $(nproc) --fork $(nproc) --vm 2 --vm-bytes 256M
# as many times as asked (default 1), and ends with its summary line of every run. The build
# folder defaults to ./build.
#   bench/output/pipewire-routed-tone.sh [runs] [quiet|stress] [-- PipeWireRoutedTone options]
set -u -o pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${K7_BUILD_DIR:-$root/build}
runs=1
modes=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  case $1 in
    quiet | stress) modes+=("$1") ;;
    *) runs=$1 ;;
  esac
  shift
done
[ "${1:-}" = "--" ] && shift
[ ${#modes[@]} -gt 0 ] || modes=(quiet stress)

stress_pid=
stop_stress() {
  [ -n "$stress_pid" ] || return 0
  kill "$stress_pid" 2>/dev/null
  wait "$stress_pid" 2>/dev/null
  stress_pid=
}
trap stop_stress EXIT

status=0
summaries=()
for run in $(seq 1 "$runs"); do
  for mode in "${modes[@]}"; do
    echo "== run $run, $mode"
    if [ "$mode" = stress ]; then
      n=$(nproc)
      stress-ng --cpu "$n" --fork "$n" --vm 2 --vm-bytes 256M --timeout 1h >/dev/null 2>&1 &
      stress_pid=$!
      sleep 2
    fi
    out=$("$root/tests/support/with-pipewire.sh" "$build/bench/output/PipeWireRoutedTone" "$@" |
      grep -v -e '^11111111111$' -e '^222222222222$') || status=1
    stop_stress
    echo "$out"
    summaries+=("run $run, $mode: $(grep '^summary: ' <<<"$out" | cut -d' ' -f2-)")
  done
done
echo "== summaries"
printf '%s\n' "${summaries[@]}"
exit $status
