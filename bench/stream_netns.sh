#!/usr/bin/env bash
# One reliable stream between two processes in two network namespaces joined by a veth pair.
#
#   bench/stream_netns.sh BUILD_DIR throughput [RUNS]      windows 256,000 and 4 MiB, 256 MiB each,
#                                                          RUNS times (3); the bare seal rate and
#                                                          plain UDP over the same veth before each
#   bench/stream_netns.sh BUILD_DIR loss [RUNS] [PERCENT]  RUNS (20) transfers of 64 MiB with
#                                                          PERCENT (10) of datagrams dropped at
#                                                          random in each direction
#
# MTU=N in the environment sets the veth's MTU (default: the kernel's 1,500, at which each full
# 8 KiB datagram is cut into IP fragments and UDP segmentation and receive offload cannot be used;
# 9000 lets a datagram through whole, and the receiving socket then takes each segmented message
# whole, as one coalesced buffer).
#
# BUILD_DIR is a Release tree with bench_stream_two_nodes built (bench/bench_stream_two_nodes).
# Needs root (namespaces, veth) and, for the loss mode, nftables (`nft`; the kernel here has no
# netem): install it with `apt-get install nftables`. The namespaces get 10.233.0.1/2 on the veth
# and are removed on exit. Prints each run's lines and a summary: Gbit/s of payload, each side's
# CPU in cores, datagrams per send and receive call; in the loss mode the hashes of both sides,
# the stream resets and the resent packets per lost packet.
set -euo pipefail

build=${1:?usage: stream_netns.sh BUILD_DIR throughput|loss [RUNS] [PERCENT]}
mode=${2:?usage: stream_netns.sh BUILD_DIR throughput|loss [RUNS] [PERCENT]}
bin="$build/bench/bench_stream_two_nodes"
[[ -x "$bin" ]] || { echo "no $bin: build bench_stream_two_nodes in a Release tree first" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "needs root (network namespaces)" >&2; exit 2; }
if [[ "$mode" == loss ]] && ! command -v nft >/dev/null; then
  echo "the loss mode needs nftables (nft): apt-get install nftables" >&2
  exit 2
fi

tag="qs$$"
ns_s="${tag}s"
ns_r="${tag}r"
work=$(mktemp -d)
cleanup() {
  ip netns del "$ns_s" 2>/dev/null || true
  ip netns del "$ns_r" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns_s"
ip netns add "$ns_r"
ip link add "${tag}a" type veth peer name "${tag}b"
ip link set "${tag}a" netns "$ns_s"
ip link set "${tag}b" netns "$ns_r"
ip -n "$ns_s" addr add 10.233.0.1/24 dev "${tag}a"
ip -n "$ns_r" addr add 10.233.0.2/24 dev "${tag}b"
for ns in "$ns_s" "$ns_r"; do
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw net.core.rmem_max=8388608 net.core.wmem_max=8388608 2>/dev/null || true
done
if [[ -n "${MTU:-}" ]]; then
  ip -n "$ns_s" link set dev "${tag}a" mtu "$MTU"
  ip -n "$ns_r" link set dev "${tag}b" mtu "$MTU"
fi
ip -n "$ns_s" link set "${tag}a" up
ip -n "$ns_r" link set "${tag}b" up

head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/psk"
chmod 600 "$work/psk"
port=47000

# Runs one transfer; prints both sides' lines into $work/last.
transfer() {
  local window=$1 mib=$2
  port=$((port + 1))
  ip netns exec "$ns_r" "$bin" --role=receiver --listen=10.233.0.2:$port --psk-file="$work/psk" --mib="$mib" \
    >"$work/recv" 2>&1 &
  local rpid=$!
  local tries=0
  until grep -q "public key" "$work/recv" 2>/dev/null; do
    sleep 0.05
    tries=$((tries + 1))
    [[ $tries -lt 200 ]] || { echo "receiver did not start" >&2; cat "$work/recv" >&2; kill "$rpid"; return 1; }
  done
  local id key
  id=$(sed -n 's/^node id: //p' "$work/recv")
  key=$(sed -n 's/^public key: //p' "$work/recv")
  local sstatus=0 rstatus=0
  ip netns exec "$ns_s" "$bin" --role=sender --peer=10.233.0.2:$port --peer-key="$key" --peer-id="$id" \
    --psk-file="$work/psk" --window="$window" --mib="$mib" >"$work/send" 2>&1 || sstatus=$?
  [[ $sstatus -eq 0 ]] || kill "$rpid" 2>/dev/null || true
  wait "$rpid" || rstatus=$?
  cat "$work/send" "$work/recv" | grep -E "^(sent|received|hash|sender|receiver)" >"$work/last" || true
  sed -n 's/^hash: //p' "$work/send" >"$work/hash_s"
  sed -n 's/^hash: //p' "$work/recv" >"$work/hash_r"
  return $((sstatus | rstatus))
}

raw_rates() {
  ip netns exec "$ns_s" "$bin" --role=seal --seconds=1 | sed 's/^/  /'
  port=$((port + 1))
  ip netns exec "$ns_r" "$bin" --role=udp-sink --listen=10.233.0.2:$port --seconds=3 >"$work/udp" 2>&1 &
  local upid=$!
  sleep 0.3
  ip netns exec "$ns_s" "$bin" --role=udp-source --peer=10.233.0.2:$port --seconds=2 | sed 's/^/  /'
  wait "$upid" || true
  sed 's/^/  /' "$work/udp" | grep -v listening
}

field() { sed -n "s/.*[:,] \([0-9.]*\) $2.*/\1/p" "$3" | head -1; }

case "$mode" in
  throughput)
    runs=${3:-3}
    for window in 256000 4194304; do
      for run in $(seq 1 "$runs"); do
        echo "== window $window, run $run"
        raw_rates
        transfer "$window" 256 || echo "  (transfer failed)"
        sed 's/^/  /' "$work/last"
      done
    done
    ;;
  loss)
    runs=${3:-20}
    percent=${4:-10}
    for ns in "$ns_s" "$ns_r"; do
      ip netns exec "$ns" nft add table inet qelloss
      # On the way in, so the sending side sees no error (a drop on the way out fails its sendto).
      ip netns exec "$ns" nft add chain inet qelloss in '{ type filter hook input priority 0; }'
      ip netns exec "$ns" nft add rule inet qelloss in meta l4proto udp numgen random mod 100 "< $percent" counter drop
    done
    whole=0
    total_lost=0
    total_resent=0
    for run in $(seq 1 "$runs"); do
      for window in 256000 1048576; do
        [[ $(((run + (window == 1048576)) % 2)) -eq 0 ]] || continue  # windows alternate run by run
        before=$(ip netns exec "$ns_r" nft list chain inet qelloss in | sed -n 's/.*packets \([0-9]*\).*/\1/p')
        ok=yes
        transfer "$window" 64 || ok=no
        after=$(ip netns exec "$ns_r" nft list chain inet qelloss in | sed -n 's/.*packets \([0-9]*\).*/\1/p')
        lost=$((after - before))
        resent=$(sed -n 's/.*; \([0-9]*\) packets resent.*/\1/p' "$work/last")
        resent=${resent:-0}
        same=no
        [[ -s "$work/hash_s" && "$(cat "$work/hash_s")" == "$(cat "$work/hash_r")" ]] && same=yes
        [[ $ok == yes && $same == yes ]] && whole=$((whole + 1))
        total_lost=$((total_lost + lost))
        total_resent=$((total_resent + resent))
        echo "== run $run, window $window: whole $ok, hash equal $same, datagrams dropped towards the receiver $lost, resent $resent"
        sed 's/^/  /' "$work/last"
      done
    done
    echo "summary: $whole of $runs transfers whole with equal hashes; $total_resent packets resent for" \
      "$total_lost datagrams dropped on their way to the receiver: $(awk -v r="$total_resent" -v l="$total_lost" \
      'BEGIN { printf "%.2f", (l > 0 ? r / l : 0) }') resent per lost"
    ;;
  *)
    echo "mode is throughput or loss" >&2
    exit 2
    ;;
esac
