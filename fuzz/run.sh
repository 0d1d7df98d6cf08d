#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time and prints each one's final
# coverage. Used by `make fuzz`.
#
#   fuzz/run.sh BUILD_DIR SECONDS [JOBS]
#
# Each target starts from its working corpus (fuzz/corpus/<target>/, kept between runs, not in
# the repository) and reads its seed corpus (fuzz/seeds/<target>/) and dictionary
# (fuzz/dict/<target>.dict, when there is one). Crashes go to BUILD_DIR/crashes/<target>/, each
# run's output to BUILD_DIR/logs/<target>.log. Targets run JOBS at a time (default 1). The exit
# status is non-zero when any target found a crash, a leak, a time-out or undefined behaviour.
set -uo pipefail

build=${1:?build directory}
seconds=${2:?seconds per target}
jobs=${3:-1}
here=$(cd "$(dirname "$0")" && pwd)

mkdir -p "$build/logs"

run_one() {
  local exe=$1 seconds=$2 build=$3 here=$4
  local name=${exe##*/fuzz_}
  local corpus="$here/corpus/$name" crashes="$build/crashes/$name/"
  mkdir -p "$corpus" "$crashes"
  local args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$crashes" -rss_limit_mb=2048)
  [ -f "$here/dict/$name.dict" ] && args+=(-dict="$here/dict/$name.dict")
  local seeds=()
  [ -d "$here/seeds/$name" ] && seeds=("$here/seeds/$name")
  "$exe" "${args[@]}" "$corpus" "${seeds[@]}" >"$build/logs/$name.log" 2>&1
  local status=$?
  local done_line
  done_line=$(grep -E "^#[0-9]+[[:space:]]+DONE" "$build/logs/$name.log" | tail -1)
  if [ $status -eq 0 ]; then
    printf '%-40s ok    %s\n' "$name" "${done_line#*DONE }"
  else
    printf '%-40s FAIL  (exit %d, see %s)\n' "$name" "$status" "$build/logs/$name.log"
  fi
  return $status
}
export -f run_one

targets=()
for exe in "$build"/fuzz/fuzz_*; do
  [ -x "$exe" ] && targets+=("$exe")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets under $build/fuzz" >&2
  exit 1
fi

echo "== ${#targets[@]} targets, $seconds s each, $jobs at a time"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$build" "$here"
status=$?
if [ $status -ne 0 ]; then
  echo "== at least one target failed: see the logs and crashes under $build" >&2
  exit 1
fi
echo "== all targets ran clean"
