#!/usr/bin/env bash
# Replays fuzz corpora in the coverage build of the targets and merges each target's line counts.
# Used by `make fuzz-coverage`.
#
#   fuzz/coverage.sh BUILD_DIR [TARGET...]
#
# Each target (all of them when none is named) runs every input of its seed corpus
# (fuzz/seeds/<target>/), its working corpus (fuzz/corpus/<target>/, what campaigns found) and its
# kept crash reproducers (fuzz/regressions/<target>/) once. The counts go to
# BUILD_DIR/coverage/<target>.profdata; the script prints each target's line coverage of the
# product code. Read the lines of one source with
#
#   llvm-cov-14 show BUILD_DIR/fuzz/fuzz_<target> -instr-profile=BUILD_DIR/coverage/<target>.profdata \
#     src/adapter/qel/redex/replication_commands.cpp
set -uo pipefail

build=${1:?build directory}
shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out="$build/coverage"
mkdir -p "$out"

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for exe in "$build"/fuzz/fuzz_*; do
    [ -x "$exe" ] && names+=("${exe##*/fuzz_}")
  done
fi

status=0
for name in "${names[@]}"; do
  exe="$build/fuzz/fuzz_$name"
  if [ ! -x "$exe" ]; then
    echo "no coverage build of $name under $build/fuzz" >&2
    status=1
    continue
  fi
  dirs=()
  for d in "$here/seeds/$name" "$here/corpus/$name" "$here/regressions/$name"; do
    [ -d "$d" ] && dirs+=("$d")
  done
  inputs=0
  for d in "${dirs[@]}"; do inputs=$((inputs + $(find "$d" -type f | wc -l))); done
  rm -f "$out/$name".*.profraw
  # libFuzzer writes nothing with -runs=0: every input of the folders runs once, then it exits.
  (cd "$root" && LLVM_PROFILE_FILE="$out/$name.%p.profraw" "$exe" -runs=0 -rss_limit_mb=4096 "${dirs[@]}") \
    >"$out/$name.log" 2>&1 || { echo "$name: replay failed, see $out/$name.log" >&2; status=1; }
  llvm-profdata-14 merge -sparse -o "$out/$name.profdata" "$out/$name".*.profraw && rm -f "$out/$name".*.profraw
  lines=$(cd "$root" && llvm-cov-14 report "$exe" -instr-profile="$out/$name.profdata" \
            -ignore-filename-regex='^(/usr/|tests/|fuzz/)' | awk '$1 == "TOTAL" {print $8, $9, $10}')
  printf '%-40s %6d inputs   lines (total, missed, cover): %s\n' "$name" "$inputs" "$lines"
done
exit $status
