#!/usr/bin/env bash
# One reliable stream between two processes in two network namespaces joined by a veth pair.
#
#   bench/stream_netns.sh BUILD_DIR throughput [RUNS]      windows 256,000 and 4 MiB, 256 MiB each,
#                                                          RUNS times (3); the bare seal rate and
#                                                          plain UDP over the same veth before each;
#                                                          then the medians: Gbit/s, each side's
#                                                          cores, Gbit/s per core of the busier side
#   bench/stream_netns.sh A,B,... throughput [RUNS]        the same for several build trees, one
#                                                          transfer of each in turn (A, B, A, B ...)
#                                                          so that a busy machine weighs on all alike
#   bench/stream_netns.sh BUILD_DIR loss [RUNS] [MIB]      for each loss rate (0, 1 and 10 % of the
#                                                          datagrams dropped at random in each
#                                                          direction) and each window (256,000,
#                                                          1 MiB, 4 MiB): RUNS (3) transfers of MIB
#                                                          (64) MiB, and one kernel TCP transfer of
#                                                          the same size through the same drop per
#                                                          run; then the median of each
#
# LOSSES and WINDOWS in the environment narrow the loss mode (defaults "0 1 10" and
# "256000 1048576 4194304"); TCP=0 skips its transfers. WINDOWS also narrows the throughput mode
# (default "256000 4194304"), and RAW=0 skips its raw rates.
# SENDER_ARGS in the environment is added to the sender's command line (--timeline=1 prints what
# held the sender: credit, the congestion window or neither), RECEIVER_ARGS to the receiver's
# (--workers=N on both sides gives each node N runtime workers).
# MTU=N in the environment sets the veth's MTU (default: the kernel's 1,500, at which each full
# 8 KiB datagram is cut into IP fragments and UDP segmentation and receive offload cannot be used;
# 9000 lets a datagram through whole, and the receiving socket then takes each segmented message
# whole, as one coalesced buffer).
#
# On a machine busy with other work the scheduler, not the stream, sets the figures (a node's
# worker gets half a core); run the script under `chrt -r 1` to keep it out of them.
#
# BUILD_DIR is a Release tree with bench_stream_two_nodes built (bench/bench_stream_two_nodes).
# Needs root (namespaces, veth) and, for the loss mode, nftables (`nft`, in the setup script's
# packages): a rule on each namespace's input drops UDP and TCP packets at random (after IP
# reassembly, so a datagram is dropped whole). The namespaces are named stream<pid>s and
# stream<pid>r (NS_PREFIX in the environment replaces "stream"), get 10.233.0.1/2 on the veth
# and are removed on exit. Prints each run's lines and
# a summary: Gbit/s of payload, each side's CPU in cores, datagrams per send and receive call; in
# the loss mode per rate and window the median goodput, resent packets per datagram dropped on
# its way to the receiver, the resends on timeout, the resent packets the receiver held already
# (duplicates), the transfers that ended with a stream reset (a packet given up) or with unequal
# hashes, the datagrams dropped, and kernel TCP's median goodput at the same rate with the packets
# the rule dropped of it. A TCP packet at the input hook is a coalesced run of segments (some 60
# KiB on a veth), so one rate drops about a tenth as many of TCP's packets per MiB as of the
# stream's 8 KiB datagrams.
set -euo pipefail

builds=${1:?usage: stream_netns.sh BUILD_DIR[,BUILD_DIR...] throughput|loss [RUNS] [MIB]}
mode=${2:?usage: stream_netns.sh BUILD_DIR[,BUILD_DIR...] throughput|loss [RUNS] [MIB]}
IFS=, read -r -a build_list <<<"$builds"
for build in "${build_list[@]}"; do
  [[ -x "$build/bench/bench_stream_two_nodes" ]] ||
    { echo "no $build/bench/bench_stream_two_nodes: build bench_stream_two_nodes in a Release tree first" >&2; exit 2; }
done
if [[ "$mode" != throughput && ${#build_list[@]} -gt 1 ]]; then
  echo "only the throughput mode takes several build trees" >&2
  exit 2
fi
bin="${build_list[0]}/bench/bench_stream_two_nodes"
[[ $(id -u) -eq 0 ]] || { echo "needs root (network namespaces)" >&2; exit 2; }
if [[ "$mode" == loss ]] && ! command -v nft >/dev/null; then
  echo "the loss mode needs nftables (nft): scripts/setup.sh installs it" >&2
  exit 2
fi

tag="${NS_PREFIX:-stream}$$"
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
  # Emptied here, not only by the background job's redirection, which may come after the wait
  # below has read the last transfer's lines.
  : >"$work/recv"
  ip netns exec "$ns_r" "$bin" --role=receiver --listen=10.233.0.2:$port --psk-file="$work/psk" --mib="$mib" \
    ${RECEIVER_ARGS:-} >"$work/recv" 2>&1 &
  local rpid=$!
  local tries=0
  until grep -qE "^public key: [0-9a-f]{64}$" "$work/recv" 2>/dev/null; do
    sleep 0.05
    tries=$((tries + 1))
    [[ $tries -lt 200 ]] || { echo "receiver did not start" >&2; cat "$work/recv" >&2; kill "$rpid"; return 1; }
  done
  local id key
  id=$(sed -n 's/^node id: //p' "$work/recv")
  key=$(sed -n 's/^public key: //p' "$work/recv")
  local sstatus=0 rstatus=0
  ip netns exec "$ns_s" "$bin" --role=sender --peer=10.233.0.2:$port --peer-key="$key" --peer-id="$id" \
    --psk-file="$work/psk" --window="$window" --mib="$mib" ${SENDER_ARGS:-} >"$work/send" 2>&1 || sstatus=$?
  [[ $sstatus -eq 0 ]] || kill "$rpid" 2>/dev/null || true
  wait "$rpid" || rstatus=$?
  cat "$work/send" "$work/recv" | grep -E "^(sent|received|hash|sender|receiver|timeline)" >"$work/last" || true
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
    median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
    : >"$work/table"
    for window in ${WINDOWS:-256000 4194304}; do
      for b in "${!build_list[@]}"; do : >"$work/tp_${window}_$b"; done
      for run in $(seq 1 "$runs"); do
        echo "== window $window, run $run"
        [[ ${RAW:-1} == 0 ]] || raw_rates
        for b in "${!build_list[@]}"; do
          bin="${build_list[$b]}/bench/bench_stream_two_nodes"
          [[ ${#build_list[@]} -eq 1 ]] || echo "  -- ${build_list[$b]}"
          transfer "$window" 256 || echo "  (transfer failed)"
          sed 's/^/  /' "$work/last"
          # Gbit/s, the sender's cores, the receiver's cores.
          rate=$(sed -n 's/^received.*: \([0-9.]*\) Gbit\/s payload.*/\1/p' "$work/last")
          send_cores=$(sed -n 's/^sent.* \([0-9.]*\) cores.*/\1/p' "$work/last")
          recv_cores=$(sed -n 's/^received.* \([0-9.]*\) cores.*/\1/p' "$work/last")
          echo "${rate:-0} ${send_cores:-0} ${recv_cores:-0}" >>"$work/tp_${window}_$b"
        done
      done
      for b in "${!build_list[@]}"; do
        f="$work/tp_${window}_$b"
        printf '%s | %s | %s | %s | %s | %s | %s\n' "${build_list[$b]}" "$window" "$(cut -d' ' -f1 "$f" | median)" \
          "$(cut -d' ' -f1 "$f" | tr '\n' ' ')" "$(cut -d' ' -f2 "$f" | median)" "$(cut -d' ' -f3 "$f" | median)" \
          "$(awk '{ c = $2 > $3 ? $2 : $3; if (c > 0) print $1 / c }' "$f" | median)" >>"$work/table"
      done
    done
    echo
    echo "build | window | Gbit/s median | Gbit/s runs | sender cores (median) | receiver cores (median) | Gbit/s per core of the busier side (median)"
    cat "$work/table"
    ;;
  loss)
    runs=${3:-3}
    mib=${4:-64}
    for ns in "$ns_s" "$ns_r"; do
      ip netns exec "$ns" nft add table inet streamloss
      # On the way in, so the sending side sees no error (a drop on the way out fails its sendto).
      ip netns exec "$ns" nft add chain inet streamloss in '{ type filter hook input priority 0; }'
    done
    # Sets the drop rate of both namespaces' input (0: no rule).
    set_loss() {
      for ns in "$ns_s" "$ns_r"; do
        ip netns exec "$ns" nft flush chain inet streamloss in
        if [[ $1 -gt 0 ]]; then
          ip netns exec "$ns" nft add rule inet streamloss in meta l4proto udp numgen random mod 100 "< $1" counter drop
          ip netns exec "$ns" nft add rule inet streamloss in meta l4proto tcp counter
          ip netns exec "$ns" nft add rule inet streamloss in meta l4proto tcp numgen random mod 100 "< $1" counter drop
        fi
      done
    }
    udp_dropped() { ip netns exec "$ns_r" nft list chain inet streamloss in | sed -n 's/.*udp.*packets \([0-9]*\).*/\1/p' | head -1; }
    # The receiving side's TCP counters: "packets seen, packets dropped".
    tcp_counts() {
      ip netns exec "$ns_r" nft list chain inet streamloss in |
        awk '/tcp/ && /packets/ { for (i = 1; i < NF; ++i) if ($i == "packets") v[++n] = $(i + 1) } END { printf "%s %s\n", v[1] + 0, v[2] + 0 }'
    }
    tcp_transfer() {
      port=$((port + 1))
      : >"$work/tcp"
      ip netns exec "$ns_r" "$bin" --role=tcp-sink --listen=10.233.0.2:$port >"$work/tcp" 2>&1 &
      local tpid=$!
      local tries=0
      until grep -q listening "$work/tcp" 2>/dev/null; do
        sleep 0.05
        tries=$((tries + 1))
        [[ $tries -lt 200 ]] || { kill "$tpid"; echo "failed 0 0"; return 0; }
      done
      local before after
      before=$(tcp_counts)
      ip netns exec "$ns_s" "$bin" --role=tcp-source --peer=10.233.0.2:$port --mib="$mib" || true
      wait "$tpid" || true
      after=$(tcp_counts)
      local rate
      rate=$(sed -n 's/.*: \([0-9.]*\) Gbit\/s.*/\1/p' "$work/tcp")
      echo "${rate:-failed} $before $after" | awk '{ printf "%s %d %d\n", $1, $4 - $2, $5 - $3 }'
    }
    median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
    : >"$work/table"
    for percent in ${LOSSES:-0 1 10}; do
      set_loss "$percent"
      : >"$work/tcp_rates"
      : >"$work/tcp_drops"
      for window in ${WINDOWS:-256000 1048576 4194304}; do
        : >"$work/rates_$window"
        : >"$work/ratios_$window"
        : >"$work/timer_$window"
        : >"$work/dups_$window"
        : >"$work/lost_$window"
      done
      declare -A resets=() broken=()
      for run in $(seq 1 "$runs"); do
        for window in ${WINDOWS:-256000 1048576 4194304}; do
          before=$(udp_dropped); before=${before:-0}
          ok=yes
          transfer "$window" "$mib" || ok=no
          after=$(udp_dropped); after=${after:-0}
          lost=$((after - before))
          resent=$(sed -n 's/.*; \([0-9]*\) packets resent.*/\1/p' "$work/last")
          reset=$(sed -n 's/.*resent, \([0-9]*\) stream resets.*/\1/p' "$work/last")
          rate=$(sed -n 's/^received.*: \([0-9.]*\) Gbit\/s payload.*/\1/p' "$work/last")
          on_timeout=$(sed -n 's/^sender: .* resent on report, \([0-9]*\) on timeout.*/\1/p' "$work/last")
          dups=$(sed -n 's/^receiver: \([0-9]*\) duplicates received.*/\1/p' "$work/last")
          same=no
          [[ -s "$work/hash_s" && "$(cat "$work/hash_s")" == "$(cat "$work/hash_r")" ]] && same=yes
          [[ ${reset:-0} -eq 0 ]] || resets[$window]=$((${resets[$window]:-0} + 1))
          [[ $ok == yes && $same == yes ]] || broken[$window]=$((${broken[$window]:-0} + 1))
          echo "== loss $percent %, window $window, run $run: whole $ok, hash equal $same, dropped towards the receiver $lost, resent ${resent:-0}"
          sed 's/^/  /' "$work/last"
          echo "${rate:-0}" >>"$work/rates_$window"
          echo "${on_timeout:-0}" >>"$work/timer_$window"
          echo "${dups:-0}" >>"$work/dups_$window"
          echo "$lost" >>"$work/lost_$window"
          [[ $lost -gt 0 ]] && awk -v r="${resent:-0}" -v l="$lost" 'BEGIN { printf "%.2f\n", r / l }' >>"$work/ratios_$window"
        done
        tcp=-
        if [[ ${TCP:-1} != 0 ]]; then
          read -r tcp tcp_in tcp_dropped < <(tcp_transfer)
          echo "== loss $percent %, run $run: kernel TCP ${tcp:-failed} Gbit/s, $tcp_dropped of $tcp_in packets dropped at the receiver's input"
          echo "$tcp_dropped" >>"$work/tcp_drops"
        else
          echo "== loss $percent %, run $run: kernel TCP skipped"
        fi
        [[ $tcp == failed ]] && tcp=0
        echo "${tcp:-0}" >>"$work/tcp_rates"
      done
      tcp_median=$(median <"$work/tcp_rates")
      tcp_drops=$(median <"$work/tcp_drops")
      for window in ${WINDOWS:-256000 1048576 4194304}; do
        printf '%s %% | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s\n' "$percent" "$window" \
          "$(median <"$work/rates_$window")" "$(tr '\n' ' ' <"$work/rates_$window")" \
          "$(median <"$work/ratios_$window")" "$(median <"$work/timer_$window")" "$(median <"$work/dups_$window")" \
          "${resets[$window]:-0}" "${broken[$window]:-0}" "$(median <"$work/lost_$window")" "$tcp_median" \
          "$tcp_drops" >>"$work/table"
      done
      unset resets broken
    done
    echo
    echo "loss each way | window | Gbit/s median | Gbit/s runs | resent per lost (median) | resent on timeout (median) | duplicates received (median) | runs with a reset | runs not whole | datagrams dropped (median) | kernel TCP Gbit/s median | kernel TCP packets dropped (median)"
    cat "$work/table"
    ;;
  *)
    echo "mode is throughput or loss" >&2
    exit 2
    ;;
esac
