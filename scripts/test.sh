#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. Services that tests need
# (a private session bus, umockdev, a headless audio server, a loopback HTTP receiver) are
# started by the tests' own wrappers and stopped by PID.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${K7_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
# Every warning of -Wall -Wextra is an error in the checks' builds, so that none piles up.
K7_BUILD_DIR=$build "$root/scripts/build.sh" -DK7_BUILD_TESTS=ON -DK7_BUILD_BENCH=ON -DK7_WERROR=ON

# Clang builds everything too, tests and benchmarks, with its own warnings and its thread-safety
# analysis of what each lock of the audio back end guards (platform/foundation/ThreadSafety.h):
# no optimisation and no debug information, which only the warnings need.
clang_build=$build-clang
CC=clang CXX=clang++ cmake -S "$root" -B "$clang_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS="-Wthread-safety" -DK7_WERROR=ON \
  -DK7_BUILD_TESTS=ON -DK7_BUILD_BENCH=ON
cmake --build "$clang_build" --parallel "$(nproc)"
# The analysis must also refuse the faults it is there for: another client's loop lock held, a
# lock taken on the real-time data thread.
"$root/tests/scripts/lock-mutations.sh" "$root" "$clang_build"

# Tests that run under a sanitizer get a build of their own, and only they (and what they link)
# are built there. The main build's test list names them; tests that are scripts rather than
# programs of the build, and tests labelled nosanitize, stay out.
tests_labelled() {
  (cd "$build" && ctest -N -L "$1" -LE nosanitize | awk '/Test +#/{print $3}') |
    grep -xF -f <(ninja -C "$build" -t targets all | sed -n 's/^\([A-Za-z0-9_]*\): phony$/\1/p') || true
}
sanitized_build() { # <dir> <sanitizers> <targets...>
  local dir=$1 sanitize=$2
  shift 2
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DK7_SANITIZE="$sanitize" \
    -DK7_BUILD_TESTS=ON -DK7_BUILD_BENCH=OFF
  cmake --build "$dir" --parallel "$(nproc)" --target "$@"
}
only() { printf '^(%s)$' "$(echo $* | tr ' ' '|')"; }

# Concurrency tests labelled "tsan" also pass under ThreadSanitizer.
tsan=$build-tsan
tsan_tests=$(tests_labelled tsan)
[ -z "$tsan_tests" ] || sanitized_build "$tsan" thread $tsan_tests
# Unit and integration tests also pass under AddressSanitizer and UndefinedBehaviorSanitizer.
asan=$build-asan
asan_tests=$(tests_labelled 'unit|integration')
[ -z "$asan_tests" ] || sanitized_build "$asan" address,undefined $asan_tests

export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
status=0
(cd "$build" && ctest --output-on-failure --parallel "$(nproc)" "$@") || status=$?
if [ -n "$tsan_tests" ]; then
  supp=$root/scripts/tsan.supp
  (cd "$tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 print_suppressions=1 suppressions=$supp" \
     ctest --output-on-failure -R "$(only $tsan_tests)") || status=$?
  # A suppression that no test needs hides nothing known, only what comes. Said, not failed:
  # QtTest's watchdog is reported only when its last wake-up comes late, which some runs miss.
  while read -r entry; do
    awk -v entry="$entry" '$0 ~ /^ *[0-9]+ / && substr($0, index($0, $1) + length($1) + 1) == entry { found = 1 }
                           END { exit !found }' "$tsan/Testing/Temporary/LastTest.log" ||
      echo "$supp: '$entry' matched nothing in this run of the tests under ThreadSanitizer"
  done < <(grep -vE '^[[:space:]]*(#|$)' "$supp")
fi
if [ -n "$asan_tests" ]; then
  # The sanitizers slow the real-clock tests down several times, so one that misses a deadline
  # gets a second run; a sanitizer report in any run still fails. Leaks are not looked for:
  # Qt's deferred deletes and GLib's caches left at exit are not faults.
  # umockdev's preload comes before the sanitizer runtime; that order is harmless here.
  (cd "$asan" && ASAN_OPTIONS="detect_leaks=0 verify_asan_link_order=0" \
     UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1" \
     ctest --output-on-failure --parallel "$(nproc)" --repeat until-pass:2 \
       -R "$(only $asan_tests)") || status=$?
  if grep -E 'ERROR: AddressSanitizer|runtime error:' "$asan/Testing/Temporary/LastTest.log"; then
    status=1
  fi
fi
exit $status
