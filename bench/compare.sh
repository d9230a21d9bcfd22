#!/usr/bin/env bash
# bench/compare.sh BUILD_DIR
# Our ld_dcmconv against DCMTK's dcmconv, both as whole processes doing the
# same conversion (explicit little endian in, implicit little endian out):
# 2000 small files, one process per file, and one file of 50000 elements.
# Each figure is the median wall time of RUNS runs (default 3).
set -euo pipefail
build=${1:?usage: compare.sh BUILD_DIR}
ours=$build/tools/ld_dcmconv
runs=${RUNS:-3}
root=$(cd "$(dirname "$0")/.." && pwd)
for tool in dump2dcm dcmconv; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is not installed" >&2; exit 1; }
done
[[ -x $ours ]] || { echo "compare.sh: $ours not built" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- inputs -----------------------------------------------------------------
mkdir -p "$work/small" "$work/out-ours" "$work/out-theirs"
dump2dcm -q +te "$root/tests/dcm/fixtures/image16.dump" "$work/small.dcm"
for i in $(seq -w 1 2000); do cp "$work/small.dcm" "$work/small/f$i.dcm"; done

# 30000 elements in 6000 sequence items, 20000 private elements in 80 groups.
awk 'BEGIN {
  print "(0002,0010) UI [1.2.840.10008.1.2.1]"
  print "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.7]"
  print "(0008,0018) UI [1.2.826.0.1.3680043.2.1125.9.1]"
  print "(0008,1115) SQ (Sequence with explicit length #=6000)"
  for (i = 1; i <= 6000; i++) {
    print "  (fffe,e000) na (Item with explicit length #=5)"
    print "    (0008,1150) UI [1.2.840.10008.5.1.4.1.1.7]"
    printf "    (0008,1155) UI [1.2.826.0.1.3680043.2.1125.9.%d]\n", i
    printf "    (0018,0050) DS [%d.5]\n", i % 10
    printf "    (0020,0013) IS [%d]\n", i
    printf "    (0028,0010) US %d\n", i % 512
    print "  (fffe,e00d) na (ItemDelimitationItem)"
  }
  print "(fffe,e0dd) na (SequenceDelimitationItem)"
  for (g = 0; g < 80; g++) {
    group = 9 + 2 * g
    printf "(%04x,0010) LO [BENCH CREATOR]\n", group
    for (e = 0; e < 250; e++) printf "(%04x,%04x) LO [private value %d]\n", group, 4096 + e, e
  }
  print "(0010,0010) PN [BENCH^LARGE]"
  print "(0010,0020) LO [PID-LARGE]"
}' > "$work/large.dump"
dump2dcm -q +te "$work/large.dump" "$work/large.dcm"

# --- timing -----------------------------------------------------------------
now() { date +%s%N; }
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

# time_runs COMMAND...: median wall seconds over $runs runs (one warm-up first).
time_runs() {
  "$@" >/dev/null 2>&1
  for _ in $(seq "$runs"); do
    local t0; t0=$(now)
    "$@" >/dev/null 2>&1
    echo $(( $(now) - t0 ))
  done | median | awk '{ printf "%.3f", $1 / 1e9 }'
}

each_file() { # each_file TOOL: one process per file, as a user's loop would run it
  local tool=$1 f
  for f in "$work"/small/*.dcm; do "$tool" +ti "$f" "$work/out-$2/$(basename "$f")"; done
}

line() { # line WHAT OURS THEIRS
  awk -v w="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%-44s ours %8.3f s  dcmconv %8.3f s  ratio %5.2fx\n", w, a, b, b / a }'
}

small_ours=$(time_runs each_file "$ours" ours)
small_theirs=$(time_runs each_file dcmconv theirs)
large_ours=$(time_runs "$ours" +ti "$work/large.dcm" "$work/large-ours.dcm")
large_theirs=$(time_runs dcmconv +ti "$work/large.dcm" "$work/large-theirs.dcm")
batch=$(time_runs "$ours" +ti -o "$work/out-ours" "$work"/small/*.dcm)

echo "== ld_dcmconv against dcmconv, explicit little endian to implicit, median of $runs runs"
line "2000 small files, one process each" "$small_ours" "$small_theirs"
line "one file of 50000 elements" "$large_ours" "$large_theirs"
awk -v a="$batch" 'BEGIN { printf "%-44s ours %8.3f s\n", "2000 small files, one ld_dcmconv process", a }'
