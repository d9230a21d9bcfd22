#!/usr/bin/env bash
# bench/run.sh BUILD_DIR: every benchmark program of the build, then the
# whole-process comparison with dcmconv. The build's `bench` target runs it.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for b in "$build"/bench/bench_*; do
  [[ -x $b ]] || continue
  echo "== $(basename "$b")"
  "$b" || status=1
done
bash "$here/compare.sh" "$build" || status=1
exit $status
