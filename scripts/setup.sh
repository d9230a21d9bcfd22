#!/usr/bin/env bash
# Set-up and build for a fresh Debian 12 machine, as root.
#   setup.sh run    install, build, run the client
#   setup.sh test   install, build and run every test (normal and sanitizer
#                   builds), then each fuzz target briefly
#   setup.sh fuzz [SECONDS]   build and run each fuzz target for SECONDS (default 600)
#   setup.sh bench  build and run the benchmarks
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=${1:-run}
jobs=$(nproc)

install_packages() {
  local missing=()
  while read -r p; do
    [[ -z "$p" || "$p" == \#* ]] && continue
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done < scripts/packages.txt
  if ((${#missing[@]})); then
    echo "== installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "== all packages present"
  fi
}

generator() { command -v ninja >/dev/null && echo "-GNinja" || echo "-GUnix Makefiles"; }

build() { # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" "$(generator)" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

build_targets() { # build_targets DIR TARGET... (only what those targets need)
  local dir=$1; shift
  cmake -S . -B "$dir" "$(generator)" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j"$jobs" --target "$@"
}

summary_line() { # ctest's closing line -> "failed total"
  sed -nE 's/.*tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1 \2/p' "$1" | tail -n1
}

skipped_count() { # tests ctest lists as skipped or disabled (they are in its total, not failed)
  grep -cE '^[[:space:]]*[0-9]+ - .* \((Skipped|Disabled)\)$' "$1" || true
}

run_ctest() { # run_ctest DIR LABEL
  local dir=$1 label=$2 log
  log=$(mktemp)
  echo "== tests ($label)"
  local rc=0
  (cd "$dir" && QT_QPA_PLATFORM=offscreen TCP_NODELAY=1 ctest -j"$jobs" --output-on-failure --timeout 600) 2>&1 | tee "$log" || rc=1
  if ! read -r failed total < <(summary_line "$log"); then failed=1; total=1; rc=1; fi
  local skipped; skipped=$(skipped_count "$log")
  total_pass=$((total_pass + total - failed - skipped)); total_fail=$((total_fail + failed))
  total_skip=$((total_skip + skipped))
  rm -f "$log"
  return $rc
}

build_fuzz() {
  CC=clang CXX=clang++ build build-fuzz -DLD_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
}

run_fuzz() { # run_fuzz SECONDS
  local secs=$1 rc=0 pids=() names=()
  mkdir -p build-fuzz/logs
  for bin in build-fuzz/fuzz/fuzz_*; do
    [[ -x "$bin" ]] || continue
    local name; name=$(basename "$bin")
    local corpus=build-fuzz/corpus/$name
    mkdir -p "$corpus"
    local seeds=()
    [[ -d fuzz/corpus/$name ]] && seeds=(fuzz/corpus/$name)
    "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "$corpus" "${seeds[@]}" >"build-fuzz/logs/$name.log" 2>&1 &
    pids+=($!); names+=("$name")
  done
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      echo "fuzz ${names[$i]}: $(grep -m1 -oE 'stat::number_of_executed_units: *[0-9]+' "build-fuzz/logs/${names[$i]}.log" | grep -oE '[0-9]+$') executions, no findings"
      total_pass=$((total_pass + 1))
    else
      echo "fuzz ${names[$i]}: FAILED"; tail -n 40 "build-fuzz/logs/${names[$i]}.log"
      total_fail=$((total_fail + 1)); rc=1
    fi
  done
  return $rc
}

# Layout is .clang-format's: every tracked C++ file must come out unchanged.
check_format() {
  echo "== format (clang-format)"
  local files=()
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files '*.cpp' '*.h')
  else
    mapfile -t files < <(find apps bench cond dcm dul fuzz lst msg srv tests thr tools uid \
      \( -name '*.cpp' -o -name '*.h' \) -type f 2>/dev/null | sort)
  fi
  if clang-format --dry-run -Werror "${files[@]}"; then
    echo "format: ${#files[@]} files as .clang-format lays them out"
    total_pass=$((total_pass + 1))
  else
    echo "format: FAILED (run clang-format -i on the files named above)"
    total_fail=$((total_fail + 1)); return 1
  fi
}

total_pass=0
total_fail=0
total_skip=0
case "$mode" in
  run)
    install_packages
    # The dialog and the demo server it talks to, not the tests.
    build_targets build lookup_desk demo_server
    exec "$root/scripts/run-client.sh" "$root/build"
    ;;
  test)
    install_packages
    status=0
    check_format || status=1
    # A build that fails counts as one failed test, so the summary never reads clean.
    if build build; then run_ctest build normal || status=1; else status=1; total_fail=$((total_fail + 1)); fi
    if build build-asan -DLD_SANITIZE=ON; then run_ctest build-asan sanitizer || status=1
    else status=1; total_fail=$((total_fail + 1)); fi
    if ls fuzz/fuzz_*.cpp >/dev/null 2>&1; then
      if build_fuzz; then run_fuzz "${FUZZ_SECONDS:-30}" || status=1
      else status=1; total_fail=$((total_fail + 1)); fi
    fi
    echo "tests: $total_pass passed, $total_fail failed, $total_skip skipped"
    exit $status
    ;;
  fuzz)
    install_packages
    build_fuzz
    run_fuzz "${2:-600}"
    ;;
  bench)
    install_packages
    build build-bench -DLD_BENCH=ON -DLD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
    cmake --build build-bench --target bench
    ;;
  *)
    echo "usage: $0 run|test|fuzz [SECONDS]|bench" >&2; exit 2 ;;
esac
