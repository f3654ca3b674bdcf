#!/usr/bin/env bash
# Installs what Halvaran needs, builds it with its tests (and the fuzz targets when clang is
# there) and runs the whole suite. Exits non-zero when anything fails.
#
# The tests start their own peers on 127.0.0.1 (sshd, ssh-agent, ...) and create the system
# account halvaran-test, so they run as root. Window tests get a virtual X display and a
# session bus; the whole ctest run lives inside them.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
jobs="${HALVARAN_JOBS:-4}"

bash scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVARAN_BUILD_TESTS=ON
ninja -C build -j"$jobs"

# libFuzzer targets need clang; they get a build folder of their own (no window shell, no
# benchmarks) and only the fuzz_* programs are built there.
fuzz_targets=()
if command -v clang >/dev/null && command -v clang++ >/dev/null; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DHALVARAN_FUZZERS=ON -DHALVARAN_BUILD_SHELL=OFF -DHALVARAN_BUILD_BENCH=OFF -DHALVARAN_BUILD_TESTS=ON
  mapfile -t fuzz_targets < <(ninja -C build-fuzz -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
  if [ ${#fuzz_targets[@]} -gt 0 ]; then
    ninja -C build-fuzz -j"$jobs" "${fuzz_targets[@]}"
  fi
fi

# One ctest run for the main build, one for the fuzz targets; both run even when the first fails.
export HV_JOBS="$jobs" HV_FUZZ="${#fuzz_targets[@]}"
suite='status=0
ctest --test-dir build --output-on-failure -j"$HV_JOBS" --timeout 600 || status=1
if [ "$HV_FUZZ" -gt 0 ]; then
  ctest --test-dir build-fuzz --output-on-failure -j"$HV_JOBS" -L fuzz --timeout 600 || status=1
fi
exit $status'

if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bash -c "$suite"
else
  bash -c "$suite"
fi
