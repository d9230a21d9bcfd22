#!/usr/bin/env bash
# Mutation sweep of the association state table: changes one cell at a time
# (its action, or its next state, or gives an empty cell an action), rebuilds
# the dul and srv test programs in a private copy of the tree, runs them, and
# reports which changes the tests caught.
#
#   tools/fsm_mutation_sweep.sh [-j JOBS] [-o LOG] [-k PATTERN]
#     -j JOBS     parallel builds and test programs (default 4)
#     -o LOG      one line per mutation (default fsm_mutation_sweep.log here)
#     -k PATTERN  only cells whose table line matches PATTERN (grep -E)
#
# A change is "caught by the cell test" when the test that drives every
# cell fails, "caught by behaviour" when another test (not the table
# comparison) does, "caught by the table copy only" when only the comparison
# of the table with the protocol's does.
set -euo pipefail
jobs=4
log=$PWD/fsm_mutation_sweep.log
pattern=.
while getopts "j:o:k:" opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    o) log=$OPTARG ;;
    k) pattern=$OPTARG ;;
    *) exit 2 ;;
  esac
done
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/fsm-sweep.XXXXXX")
trap 'rm -rf "$work"' EXIT
grid_test=StateTable.MatchesTheProtocolsTable
cell_test=StateTable.EveryCellBehavesAsTheProtocolSays

echo "== copying the tree to $work"
(cd "$root" && git ls-files -co --exclude-standard | tar -cf - -T -) | (mkdir -p "$work/src" && tar -xf - -C "$work/src")
table=$work/src/dul/dulfsmtable.cpp
# The count of cells with an action is asserted at compile time; the sweep
# measures the tests, so the copy drops that guard.
sed -i '/static_assert(countActions() == /d' "$table"
cp "$table" "$work/table.orig"

echo "== configuring and building the test programs"
# No debug information and a fast linker: each change relinks every program.
linker=()
command -v ld.lld >/dev/null && linker=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)
cmake -S "$work/src" -B "$work/build" -GNinja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "${linker[@]}" >/dev/null
targets=$(ninja -C "$work/build" -t targets all | sed -nE 's/^((dul|srv)_[a-z0-9_]+_test): .*/\1/p' | sort -u)
if ! ninja -C "$work/build" -j"$jobs" $targets >"$work/build.log" 2>&1; then
  tail -20 "$work/build.log"
  echo "the unchanged tree does not build" >&2
  exit 1
fi
programs=$(for t in $targets; do find "$work/build/tests" -name "$t" -type f -perm -u+x; done)

# The alternative each action is changed to: a sibling that does a
# similar step differently.
declare -A other=(
  [AE_1]=AE_5 [AE_2]=AE_7 [AE_3]=AE_4 [AE_4]=AE_3 [AE_5]=AE_1 [AE_6]=AE_3 [AE_7]=AE_2
  [AE_8]=AA_8 [DT_1]=AR_7 [DT_2]=AR_6 [AA_1]=AA_8 [AA_2]=AA_5 [AA_2R]=AA_2 [AA_3]=AA_4
  [AA_4]=AA_3 [AA_5]=AA_2 [AA_6]=AA_7 [AA_7]=AA_6 [AA_8]=AA_1 [AR_1]=AR_4 [AR_2]=AR_8
  [AR_3]=AR_10 [AR_4]=AR_9 [AR_5]=AA_5 [AR_6]=DT_2 [AR_7]=DT_1 [AR_8]=AR_2 [AR_9]=AR_4
  [AR_10]=AR_3
)

# Runs the programs; 0 when all pass. $1: gtest filter, $2...: the programs.
run_tests() {
  local filter=$1
  shift
  printf '%s\n' "$@" | QT_QPA_PLATFORM=offscreen TCP_NODELAY=1 xargs -P"$jobs" -I{} \
    sh -c 'timeout 120 "$1" --gtest_filter="$2" --gtest_brief=1 >/dev/null 2>&1' _ {} "$filter"
}

: >"$log"
table_program=$(printf '%s\n' $programs | grep '/dul_fsm_table_test$')
changed=0 cells=0 behaviour=0 copy=0 missed=0
try() { # try LINE_NUMBER NEW_LINE DESCRIPTION
  local n=$1 new=$2 what=$3 verdict
  cp "$work/table.orig" "$table"
  NEW="$new" awk -v n="$n" 'NR == n { print ENVIRON["NEW"]; next } { print }' "$work/table.orig" >"$table"
  changed=$((changed + 1))
  if ! ninja -C "$work/build" -j"$jobs" $targets >/dev/null 2>&1; then
    verdict="caught: does not build"
    behaviour=$((behaviour + 1))
  elif ! run_tests "$cell_test" "$table_program"; then
    verdict="caught by the cell test"
    cells=$((cells + 1))
  elif ! run_tests "-$grid_test:$cell_test" $programs; then
    verdict="caught by behaviour"
    behaviour=$((behaviour + 1))
  elif ! run_tests "$grid_test" "$table_program"; then
    verdict="caught by the table copy only"
    copy=$((copy + 1))
  else
    verdict="MISSED"
    missed=$((missed + 1))
  fi
  printf '%-48s %s\n' "$what" "$verdict" | tee -a "$log"
}

grep -nE '^ *\{Evt[0-9]+, Sta[0-9]+, [A-Z0-9_]+, [A-Za-z0-9]+\},$' "$work/table.orig" | grep -E "$pattern" |
while IFS= read -r entry; do echo "$entry"; done >"$work/cells"

while IFS= read -r entry; do
  n=${entry%%:*}
  line=${entry#*:}
  read -r evt sta action next < <(echo "$line" | tr -d '{},' )
  indent=${line%%\{*}
  cell="{$evt, $sta}"
  if [[ $action == NONE ]]; then
    try "$n" "${indent}{$evt, $sta, AA_8, Sta13}," "$cell NONE -> AA_8 Sta13"
    continue
  fi
  try "$n" "${indent}{$evt, $sta, ${other[$action]}, $next}," "$cell $action -> ${other[$action]}"
  if [[ $next != SELF ]]; then
    alt=Sta13
    [[ $next == Sta13 ]] && alt=Sta1
    try "$n" "${indent}{$evt, $sta, $action, $alt}," "$cell next $next -> $alt"
  fi
done <"$work/cells"

cp "$work/table.orig" "$table"
echo
echo "cells changed: $changed"
echo "caught: $((cells + behaviour + copy)) (by the cell test $cells, by other behaviour tests" \
  "$behaviour, by the table copy only $copy)"
echo "missed: $missed"
grep MISSED "$log" || true
