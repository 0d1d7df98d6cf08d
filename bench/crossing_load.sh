#!/usr/bin/env bash
# Crossing dials under CPU load: a node restarted with a new Noise key and a peer dial each other
# at once, many times, with busy loops on the cores the nodes run on. Each crossing is one run of
# `RestartedProcess.AndAPeerDiallingEachOtherAtOnceBothEndOnOneSessionWithinASecond`
# (tests/mesh/sessions/restart_process_test.cpp), which prints a line a crossing; this script
# counts them.
#
#   bench/crossing_load.sh BUILD_DIR [RUNS] [BUSY]   RUNS crossings (24), in meshes of three fresh
#                                                    node processes of ROUNDS x 2 crossings each
#                                                    (ROUNDS 4: each peer of the restarted node
#                                                    crosses it 4 times, so both id orders meet);
#                                                    BUSY busy loops (6) beside them
#
# BUILD_DIR is a build tree with the tests (build/test: `make test`). CORES in the environment
# names the cores the busy loops, the test and its node processes are pinned to (taskset, default
# "5-7"); HANDSHAKE_MS the dials' time-out (default 5000, the node's default); KEYS "new" (the
# default) or "same" for the restarted node's Noise key; SEEDS the three nodes' seeds, the first
# the restarted node's (default "1,2,4": its id between its two peers'; "1,2,3": the lowest).
# Prints every crossing, then "N of RUNS both ok" and how many held one session within a second.
#
# CASE=at-once runs two nodes that never met, told to dial each other at once, instead: RUNS rounds
# of `DialAtOnce.TheTwoNodesHoldOneSessionAndADialSucceeds`
# (tests/mesh/sessions/dial_at_once_process_test.cpp), fresh processes each round; prints every
# round, then "N of RUNS both ok".
set -euo pipefail

build=${1:?usage: bench/crossing_load.sh BUILD_DIR [RUNS] [BUSY]}
runs=${2:-24}
busy=${3:-6}
cores=${CORES:-5-7}
rounds=${ROUNDS:-4}
test_bin=$build/tests/test_mesh_sessions
[ -x "$test_bin" ] || { echo "no $test_bin (build the tests first)" >&2; exit 2; }
[ -x "$build/tests/mesh_node_probe" ] || { echo "no $build/tests/mesh_node_probe" >&2; exit 2; }

loops=()
stop_loops() {
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null || true; done
  loops=()
}
trap stop_loops EXIT
for _ in $(seq 1 "$busy"); do
  taskset -c "$cores" bash -c 'while :; do :; done' &
  loops+=($!)
done

out=$(mktemp)
if [ "${CASE:-restart}" = at-once ]; then
  env QEL_DIAL_AT_ONCE_ROUNDS="$runs" taskset -c "$cores" "$test_bin" \
    --gtest_filter='DialAtOnce.TheTwoNodesHoldOneSessionAndADialSucceeds' >"$out" 2>"$out.err" || true
  stop_loops
  grep '^\[ round ' "$out" || { echo "no round ran" >&2; tail -n 20 "$out" "$out.err" >&2; exit 1; }
  total=$(grep -c '^\[ round ' "$out")
  ok=$(grep '^\[ round ' "$out" | grep -c "dial: peer ok[^;]*; higher id's dial: peer ok" || true)
  echo "$ok of $total both ok"
  rm -f "$out" "$out.err"
  exit 0
fi
per_mesh=$((rounds * 2))
done_runs=0
while [ "$done_runs" -lt "$runs" ]; do
  left=$(( (runs - done_runs + 1) / 2 ))
  r=$(( left < rounds ? left : rounds ))
  env QEL_CROSSING_ROUNDS="$r" QEL_CROSSING_KEYS="${KEYS:-new}" QEL_CROSSING_HANDSHAKE_MS="${HANDSHAKE_MS:-5000}" \
    QEL_CROSSING_SEEDS="${SEEDS:-1,2,4}" \
    taskset -c "$cores" "$test_bin" \
    --gtest_filter='RestartedProcess.AndAPeerDiallingEachOtherAtOnceBothEndOnOneSessionWithinASecond' \
    >"$out" 2>"$out.err" || true
  grep '^\[ crossing \]' "$out" | head -n $((runs - done_runs)) | tee -a "$out.all"
  got=$(grep -c '^\[ crossing \]' "$out" || true)
  if [ "$got" -lt $((r * 2)) ]; then
    echo "a mesh ended after $got of $((r * 2)) crossings:" >&2
    grep -v '^\[ crossing \]' "$out" | tail -n 20 >&2
    [ "$got" -eq 0 ] && { echo "no crossing ran" >&2; exit 1; }
  fi
  done_runs=$((done_runs + got))
  [ "$per_mesh" -gt 0 ] || break
done
stop_loops
total=$(grep -c '^\[ crossing \]' "$out.all")
ok=$(grep '^\[ crossing \]' "$out.all" | grep -c 'dial "peer ok[^"]*" in [0-9.]* s; peer.s "peer ok' || true)
within=$(grep '^\[ crossing \]' "$out.all" | grep -c 'one session after 0\.' || true)
echo "$ok of $total both ok; $within of $total on one session within a second"
rm -f "$out" "$out.err" "$out.all"
