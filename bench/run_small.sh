#!/usr/bin/env bash
# Runs one benchmark program in its small mode (a few MiB, one round) and fails unless it
# exits 0 with its figure as the last line of its output: "NAME...: ... ratio X". Nothing is
# timed; this only keeps every benchmark able to run.
# Usage: run_small.sh PROGRAM NAME
set -uo pipefail
program="$1" name="$2"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
HV_BENCH_SMALL=1 "$program" >"$out"
rc=$?
cat "$out"
if [ "$rc" -ne 0 ]; then
  echo "run_small: $name exited with status $rc" >&2
  exit 1
fi
last="$(grep -v '^[[:space:]]*$' "$out" | tail -n 1)"
if ! printf '%s\n' "$last" | grep -Eq "^${name}[ :_].*ratio [0-9]+(\.[0-9]+)?"; then
  echo "run_small: the last line of $name is not its figure: $last" >&2
  exit 1
fi
