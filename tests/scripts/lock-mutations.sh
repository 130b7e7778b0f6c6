#!/usr/bin/env bash
# The lock annotations must catch the faults they are there for. Each case puts one fault into
# a copy of a source file and checks that Clang's thread-safety analysis refuses the copy with
# the expected error, while the same copy without the fault passes. Only the one file is
# compiled (-fsyntax-only), as the Clang build compiles it, so the cases take seconds.
# Usage: lock-mutations.sh <source dir> <Clang build dir, configured with -Wthread-safety>
set -uo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
tmp=$(mktemp -d /tmp/k7-lock-mutations.XXXXXX) || exit 1
trap 'rm -rf "$tmp"' EXIT

# Prints the build's compile command for <file>, compiling <copy> instead and writing nothing.
command_for() { # <file> <copy>
  python3 - "$build/compile_commands.json" "$1" "$2" <<'EOF'
import json, shlex, sys
db, original, copy = sys.argv[1:]
for entry in json.load(open(db)):
    if entry["file"] == original:
        args = shlex.split(entry["command"])
        out, skip = [], False
        for a in args:
            if skip:
                skip = False
            elif a in ("-o", "-MF", "-MT", "-c"):
                skip = a != "-c"
            elif a not in ("-MD", original):
                out.append(a)
        print(shlex.join(out + ["-fsyntax-only", copy]))
        break
EOF
}

# Compiles <copy> as <file>; prints the compiler's errors, fails when there are any.
compile() { # <file> <copy>
  local cmd
  cmd=$(command_for "$1" "$2")
  [ -n "$cmd" ] || { echo "no compile command for $1 in $build"; return 2; }
  local out
  out=$(cd "$build" && eval "$cmd" 2>&1) && return 0
  grep -E 'error:' <<<"$out" || echo "$out"
  return 1
}

# <name> <file> <perl substitution> <expected error>: the substitution is the fault. Prints
# "ok" or "FAIL" first, then what the compiler said.
check_one() {
  local name=$1 file=$src/$2 fault=$3 expected=$4
  local clean=$tmp/$name-clean-$(basename "$file") faulty=$tmp/$name-$(basename "$file")
  cp "$file" "$clean"
  perl -0pe "$fault" "$file" >"$faulty"
  if cmp -s "$clean" "$faulty"; then
    echo "FAIL $name: the fault did not apply to $2"
    return
  fi
  local out
  if ! out=$(compile "$file" "$clean"); then
    echo "FAIL $name: the copy without the fault does not build:"
    echo "$out"
    return
  fi
  if out=$(compile "$file" "$faulty"); then
    echo "FAIL $name: the fault builds clean"
  elif ! grep -qF -- "$expected" <<<"$out"; then
    echo "FAIL $name: not refused for the expected reason ($expected):"
    echo "$out"
  else
    echo "ok   $name:"
    grep -F -- "$expected" <<<"$out" | sed 's/^/       /'
  fi
}

# The cases run side by side; each one's report is printed when all are done.
names=()
check() {
  names+=("$1")
  check_one "$@" >"$tmp/$1.report" 2>&1 &
}

# Another client's loop lock held for a round trip instead of the connection's.
check decoy-round-trip platform/audio/pipewire/PipeWireAudioSystem.cpp \
  's/(bool roundTrip\(.*?\n\{\n)    connection\.lock\(\);(.*?)    connection\.unlock\(\);/$1    PipeWireLoopLock decoy;\n    decoy.lock();$2    decoy.unlock();/s' \
  "calling function 'syncLocked' requires holding mutex 'connection.m_client.m_loopLock'"
# The same in stopping a stream: the streams' own lock is never taken.
check decoy-stop platform/audio/pipewire/PipeWireStreams.cpp \
  's/(void PipeWireStreams::stop\(IOID id\)\n\{\n)    m_connection\.lock\(\);(.*?)    m_connection\.unlock\(\);\n\}/$1    PipeWireLoopLock decoy;\n    decoy.lock();$2    decoy.unlock();\n}/s' \
  "requires holding mutex 'm_connection.m_client.m_loopLock'"
# The IO lock taken on the data thread.
check mutex-in-capture platform/audio/pipewire/PipeWireStreams.cpp \
  's/(void PipeWireStreams::onCaptureProcess\(void \*data\)\n\{\n)/$1    MutexLock ioLock(static_cast<Stream *>(data)->streams->m_mutex);\n/' \
  "cannot call function 'MutexLock' while role 'realTimeThread' is held"
# A lock taken by the engine's capture client, which the data thread calls.
check mutex-in-client platform/audio/AudioInputNode.cpp \
  's/(void AudioInputNode::capturedBlock\(.*?\n\{\n)/$1    Mutex decoy;\n    MutexLock held(decoy);\n/s' \
  "cannot call function 'MutexLock' while role 'realTimeThread' is held"
wait
status=0
for name in "${names[@]}"; do
  cat "$tmp/$name.report"
  head -1 "$tmp/$name.report" | grep -q '^ok ' || status=1
done
exit $status
