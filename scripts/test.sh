#!/usr/bin/env bash
# Installs what Halvaran needs, builds it with its tests and fuzz targets and runs the whole
# suite. Exits non-zero when anything fails.
#
# One build serves the suite: clang with AddressSanitizer and UndefinedBehaviorSanitizer,
# -Wall -Wextra and no warnings, in build-ci/. Every test and the bounded fuzz runs run there.
# HALVARAN_JOBS sets the build's parallelism (default: every core); the suite runs as many
# tests at once, one more on up to 4 cores. HALVARAN_RELEASE_CHECK=1 also
# builds the plain GCC Release build (build/, what scripts/run.sh and the benchmarks use)
# and fails on any warning in it.
#
# HALVARAN_TSAN=1 runs the race-finding suite instead: clang with ThreadSanitizer (libssh and
# lwIP instrumented too), no fuzz targets and no window shell (GLib, GIO and WebKit are not
# instrumented), in build-tsan/, with tests/sanitizers/tsan.supp. A report fails its test.
#
# The tests start their own peers on 127.0.0.1 (sshd, ssh-agent, ...) and create the system
# account halvaran-test, so they run as root. Window tests get a virtual X display and a
# session bus; the whole ctest run lives inside them.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
jobs="${HALVARAN_JOBS:-$(nproc)}"

bash scripts/install-deps.sh build
# The programs the tests start (sshd, the WebDAV servers, the X server, ...) are installed
# while the build runs: on a new machine that is over a minute the build no longer waits
# for. A failed build still waits for apt to finish rather than leave it half done.
peers_log="$(mktemp)"
bash scripts/install-deps.sh peers >"$peers_log" 2>&1 &
peers=$!
trap 'wait' EXIT

if [ "${HALVARAN_TSAN:-0}" = 1 ]; then
  build=build-tsan
  flavour=(-DHALVARAN_TSAN=ON -DHALVARAN_SANITIZE=OFF -DHALVARAN_FUZZERS=OFF -DHALVARAN_BUILD_SHELL=OFF)
else
  build=build-ci
  flavour=(-DHALVARAN_SANITIZE=ON -DHALVARAN_FUZZERS=ON -DHALVARAN_BUILD_SHELL=ON)
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  "${flavour[@]}" -DHALVARAN_WERROR=ON -DHALVARAN_UNITY_TESTS=ON \
  -DHALVARAN_UNITY_CORE=ON -DHALVARAN_UNOPTIMISED_TESTS=ON -DHALVARAN_UNOPTIMISED_COLD=ON \
  -DHALVARAN_BUILD_TESTS=ON -DHALVARAN_BUILD_BENCH=ON
ninja -C "$build" -j"$jobs"

if [ "${HALVARAN_RELEASE_CHECK:-0}" = 1 ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVARAN_WERROR=ON \
    -DHALVARAN_BUILD_TESTS=ON -DHALVARAN_BUILD_SHELL=ON -DHALVARAN_BUILD_BENCH=ON
  ninja -C build -j"$jobs"
fi

if ! wait "$peers"; then
  cat "$peers_log" >&2
  echo "test.sh: installing the tests' peers failed" >&2
  exit 1
fi
cat "$peers_log"
rm -f "$peers_log"

# A sanitizer report fails the test that caused it. LeakSanitizer knows the one leak of a
# system library (tests/sanitizers/lsan.supp); the window shell's tests run without leak
# checks, since GTK, WebKit and fontconfig keep their caches until exit.
# Allocations are unwound by frame pointers, which our code and libssh keep: full unwinding
# on every allocation cost the suite a seventh of its CPU time. A stack then stops at the
# first frame of a library built without them (the system's OpenSSL); for a fuller one
# run a case again with fast_unwind_on_malloc=0.
export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/tsan.supp:print_suppressions=0:second_deadlock_stack=1"
export HV_JOBS="$jobs"
# On a few cores one test more than there are cores: many cases wait on their peers (sshd,
# the namespaces' tunnels, a server's reply) for part of their time, and on 2 cores a
# quarter of the CPU sat idle at one test per core. From 8 cores on it did not (under 1 %),
# and more tests at once only made each slower. HALVARAN_TEST_JOBS overrides.
if [ "$jobs" -le 4 ]; then test_jobs=$((jobs + 1)); else test_jobs="$jobs"; fi
export HV_TEST_JOBS="${HALVARAN_TEST_JOBS:-$test_jobs}"
suite="ctest --test-dir $build --output-on-failure -j\"\$HV_TEST_JOBS\" --timeout 600"

status=0
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bash -c "$suite" || status=$?
else
  bash -c "$suite" || status=$?
fi

# A failure's own output sits far up in a long run; its last lines are repeated at the end,
# where a reader of the run's tail sees them.
if [ "$status" -ne 0 ] && [ -f "$build"/Testing/Temporary/LastTestsFailed.log ]; then
  while IFS=: read -r _ name; do
    echo "---- the last lines of $name:"
    awk -v name="$name" '
      $0 ~ ("Testing: " name "$") { on = 1; n = 0; next }
      on && /^<end of output>$/ { on = 0 }
      on { line[n++ % 25] = $0 }
      END { for (i = (n > 25 ? n - 25 : 0); i < n; i++) print line[i % 25] }
    ' "$build"/Testing/Temporary/LastTest.log
  done <"$build"/Testing/Temporary/LastTestsFailed.log
fi
exit "$status"
