#!/usr/bin/env bash
# Many runs of the stream-across-give-ups process test (tests/mesh/streams/stream_restart_process_test.cpp):
# two node processes, numbered events on a reliable stream every 5 ms through a relay that
# reorders and drops datagrams, the receiver frozen 6 s with SIGSTOP several times.
#
#   scripts/stream_restart_harness.sh BUILD_DIR [RUNS] [PATHS] [FREEZES]
#
# BUILD_DIR: a test tree with test_mesh_streams and mesh_node_probe built (build/test after
# `make test`). RUNS (5) runs for each relay path of PATHS ("overtake jitter10 jitter3"): overtake
# holds the sender's small datagrams (its resets) back 250 ms so data packets overtake them;
# jitter10 and jitter3 hold a quarter of the datagrams each way back by up to 10 or 3 ms; each
# drops 1 % each way. FREEZES (3) freezes a run. SEED in the environment sets the relay's first
# seed (1). Prints each run's line and, per path, "runs N whole W duplicates D losses L stalls S"
# (duplicates: runs that delivered an event twice or out of order; losses: runs missing an event
# the sender did not give up; stalls: runs where delivery did not go on after a thaw or at the
# end). Not part of ctest: a run takes some 30 s.
set -euo pipefail

build=${1:?usage: stream_restart_harness.sh BUILD_DIR [RUNS] [PATHS] [FREEZES]}
runs=${2:-5}
paths=${3:-overtake jitter10 jitter3}
freezes=${4:-3}
bin="$build/tests/test_mesh_streams"
[[ -x "$bin" && -x "$build/tests/mesh_node_probe" ]] ||
  { echo "no $bin or mesh_node_probe: build the test tree first" >&2; exit 2; }

summary=()
for path in $paths; do
  out=$(QEL_STREAM_RESTART_RUNS="$runs" QEL_STREAM_RESTART_PATH="$path" QEL_STREAM_RESTART_FREEZES="$freezes" \
        QEL_STREAM_RESTART_SEED="${SEED:-1}" "$bin" --gtest_filter=StreamRestartProcess.ManyRuns 2>&1) || true
  grep -E '^run [0-9]+ ' <<<"$out" || true
  line=$(grep -E '^runs [0-9]+ whole' <<<"$out" || echo "runs ? (the harness did not finish)")
  summary+=("$path: $line")
done
echo
printf '%s\n' "${summary[@]}"
