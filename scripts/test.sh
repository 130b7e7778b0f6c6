#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. Services that tests need
# (a private session bus, umockdev, a headless audio server, a loopback HTTP receiver) are
# started by the tests' own wrappers and stopped by PID.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${K7_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
K7_BUILD_DIR=$build "$root/scripts/build.sh" -DK7_BUILD_TESTS=ON -DK7_BUILD_BENCH=ON

# Tests labelled "tsan" must also pass under ThreadSanitizer; they get a build of their own, and
# only they are built there. The main build's test list names them.
tsan=$build-tsan
targets=$(cd "$build" && ctest -N -L tsan | awk '/Test +#/{print $3}')
if [ -n "$targets" ]; then
  cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DK7_SANITIZE=thread \
    -DK7_BUILD_BENCH=OFF
  cmake --build "$tsan" --parallel "$(nproc)" --target $targets
fi

export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
status=0
(cd "$build" && ctest --output-on-failure --parallel "$(nproc)" "$@") || status=$?
if [ -n "$targets" ]; then
  (cd "$tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp" \
     ctest --output-on-failure -L tsan) || status=$?
fi
exit $status
