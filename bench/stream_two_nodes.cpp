// One reliable stream between two nodes, 8,104-byte events (one event a packet).
//
// In one process (the benchmarks): each node on its own one-worker runtime, so each side's work
// runs on one thread whose CPU time is read directly. Figures: payload Gbit/s, CPU seconds per GiB
// on each side, datagrams per send and per receive system call, the grant coalescing ratio
// (0x0B00 packets per data packet), and beside them, measured in the same run on one core, the bare
// ChaCha20-Poly1305 seal rate on buffers the size of a full packet's sealed part, with the
// stream's rate as a fraction of it. Windows 256,000, 1 MiB and 4 MiB; the sender's packets
// straight to the socket or through the router's batching send loop; the socket buffers at the
// node's defaults or at 4 MiB. A window larger than what the receiving socket holds loses
// datagrams there (counted in `rcvbuf_drops`) and the figure shows what recovering them costs.
// Under 1 % loss (every 100th data packet dropped by the router's loss injection): the rate, and
// the recovery time per lost packet against a clean transfer in the same run, and the packets
// resent per lost packet, with and without the receiver's capability index saying that the sender
// announces selective acknowledgements (so that ack ranges flow back).
//
// As two processes, one node each, so the figure can be taken between two network namespaces:
//   bench_stream_two_nodes --role=receiver --listen=ADDR:PORT --psk-file=F [--mib=256]
//     prints its node id and public key, waits for the transfer and prints what it measured;
//   bench_stream_two_nodes --role=sender --peer=ADDR:PORT --peer-key=HEX --peer-id=HEX --psk-file=F
//                          [--bind=ADDR:0] [--window=256000] [--router=0] [--mib=256]
//     dials the receiver, sends the transfer and prints what it measured.
// Both take --workers=N (1): the node's runtime workers.
// F holds the 32-byte shared key as 64 hex digits (kept out of the command line, which other
// users of the machine can read). Each event starts with its index, so both sides print a hash of
// the stream's bytes in order (equal when it arrived whole); both print their CPU in cores, the
// node's (every thread of the process but the bench's own main thread, which only waits) and beside
// it the one worker's (the whole process's with more than one worker), the sender its resends
// (timeouts and requests) as well.
// For the raw primitives of the same run, as the same kind of process:
//   bench_stream_two_nodes --role=seal [--seconds=2]       one core's bare seal rate
//   bench_stream_two_nodes --role=udp-sink --listen=ADDR:PORT [--seconds=5]
//   bench_stream_two_nodes --role=udp-source --peer=ADDR:PORT [--seconds=3]
//     plain UDP datagrams of a full sealed packet's size, one sendto each; the sink prints the rate.
//   bench_stream_two_nodes --role=tcp-sink --listen=ADDR:PORT
//   bench_stream_two_nodes --role=tcp-source --peer=ADDR:PORT [--mib=64]
//     kernel TCP down one connection; the sink prints the rate from its first byte to the end.
// bench/stream_netns.sh runs all of them between two network namespaces.
#include "src/adapter/qel/behavior/local_capability_set.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/core/inbound_branches.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/streams/stream_control_sender.hpp"
#include "src/adapter/qel/mesh/streams/stream_send.hpp"
#include "src/runtime/runtime.hpp"
#include "src/adapter/qel/mesh/streams/send_tables.hpp"
#include "src/adapter/qel/mesh/core/session_table.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/crypto/xxh3.hpp"
#include "wire/src/hex.hpp"
#include "wire/src/reliability/reliability_mode.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/resource.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qel::mesh {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr uint64_t kStream = 21;
constexpr size_t kEventSize = 8104;   // the largest event one packet carries: one event a packet
constexpr size_t kSealedSize = 8108;  // what a full packet seals
constexpr uint64_t kTransfer = 256ull << 20;
constexpr uint64_t kLossTransfer = 64ull << 20;
constexpr uint64_t kLossPeriod = 100;   // every 100th data packet: 1 %
constexpr auto kGiveUp = 30s;           // a transfer that stalls this long is reported, not waited for
constexpr uint64_t kBigSocketBuffer = 4 << 20;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

double seconds_of(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds of every thread of the process but the calling one: what the node's threads spent,
// read on the bench's main thread.
double node_cpu_seconds() { return seconds_of(CLOCK_PROCESS_CPUTIME_ID) - seconds_of(CLOCK_THREAD_CPUTIME_ID); }

double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// The kernel's count of UDP datagrams dropped for a full receive buffer (all sockets of the
// network namespace).
uint64_t udp_rcvbuf_errors() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("Udp:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") return std::strtoull(value.c_str(), nullptr, 10);
    }
  }
  return 0;
}

// One core's bare seal rate (payload Gbit/s) on kSealedSize-byte buffers, over `span` of real time.
double bare_seal_gbps(std::chrono::milliseconds span) {
  if (sodium_init() < 0) bug("sodium_init failed");
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
  std::vector<uint8_t> buf(kSealedSize, 0x5A);
  std::array<uint8_t, 12> nonce{};
  std::array<uint8_t, 16> tag{};
  uint64_t counter = 0;
  const auto start = SteadyClock::now();
  auto now = start;
  while (now - start < span) {
    for (int i = 0; i < 64; ++i) {
      std::memcpy(nonce.data() + 4, &counter, 8);
      ++counter;
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), tag.data(), nullptr, buf.data(), buf.size(),
                                                         nullptr, 0, nullptr, nonce.data(), key.data());
    }
    benchmark::DoNotOptimize(buf.data());
    now = SteadyClock::now();
  }
  const double secs = std::chrono::duration<double>(now - start).count();
  return static_cast<double>(counter) * kSealedSize * 8.0 / secs / 1e9;
}

// The stream's hash so far with one more event folded in (order matters).
uint64_t fold_hash(uint64_t hash, std::span<const uint8_t> event) {
  return hash * 0x9E3779B97F4A7C15ull + wire::xxh3_64(event);
}

// The receiving node's event-data branch: counts what stream kStream delivers and when the first
// and the latest of it came.
class CountingBranch final : public InboundHandler {
 public:
  void handle(const InboundMessage& m, const PacketContext&) override {
    if (m.header.stream_id != kStream) return;
    uint64_t n = 0;
    for (const wire::SharedBytes& e : m.events) {
      n += e.size();
      hash_ = fold_hash(hash_, e.span());  // one receive task delivers a stream's events in order
    }
    const int64_t now = SteadyClock::now().time_since_epoch().count();
    int64_t unset = 0;
    first_.compare_exchange_strong(unset, now, std::memory_order_relaxed);
    last_.store(now, std::memory_order_relaxed);
    bytes_.fetch_add(n, std::memory_order_release);
  }
  uint64_t bytes() const { return bytes_.load(std::memory_order_acquire); }
  uint64_t hash() const { return hash_; }
  // Seconds from the first delivery to the latest.
  double active_seconds() const {
    return static_cast<double>(last_.load() - first_.load()) * SteadyClock::period::num / SteadyClock::period::den;
  }

 private:
  std::atomic<uint64_t> bytes_{0};
  uint64_t hash_ = 0;  // read once the bytes are all in
  std::atomic<int64_t> first_{0};
  std::atomic<int64_t> last_{0};
};

asio::awaitable<clockid_t> worker_cpu_clock() {
  clockid_t id{};
  if (pthread_getcpuclockid(pthread_self(), &id) != 0) bug("pthread_getcpuclockid failed");
  co_return id;
}

// `socket_buffer` 0 keeps the node's default socket buffers.
asio::awaitable<MeshNode::CreateResult> create_node(std::array<uint8_t, 32> psk, wire::SocketAddr bind,
                                                    uint64_t socket_buffer) {
  MeshNodeConfig config = console_config(psk);
  config.bind_addr = bind;
  if (socket_buffer != 0) config.recv_buffer_size = config.send_buffer_size = socket_buffer;
  co_return co_await MeshNode::create(identity::EntityKeypair::generate(), std::move(config));
}

asio::awaitable<void> start_node(std::shared_ptr<MeshNode> node) {
  node->start();
  co_return;
}

asio::awaitable<Result<SessionInstallResult, adapter::AdapterError>> dial(std::shared_ptr<MeshNode> from,
                                                                          std::array<uint8_t, 32> key, uint64_t to,
                                                                          wire::PeerAddr addr) {
  co_return co_await from->connect(key, to, addr);
}

// Sends `events` events, each starting with its index; `hash` (when given) gets the stream's hash.
asio::awaitable<Status<StreamSendError>> send_all(std::shared_ptr<MeshNode> node, StreamHandle h, uint64_t events,
                                                  size_t batch, uint64_t* hash = nullptr) {
  std::vector<std::vector<uint8_t>> bodies(batch, std::vector<uint8_t>(kEventSize, 0xA5));
  std::vector<std::span<const uint8_t>> spans(bodies.begin(), bodies.end());
  for (uint64_t at = 0; at < events; at += batch) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(batch, events - at));
    for (size_t i = 0; i < n; ++i) {
      const uint64_t index = at + i;
      std::memcpy(bodies[i].data(), &index, sizeof index);
      if (hash != nullptr) *hash = fold_hash(*hash, bodies[i]);
    }
    auto sent = co_await send_on_stream(*node, h, wire::EventList(spans.data(), n), std::numeric_limits<uint64_t>::max());
    if (!sent) co_return sent;
  }
  co_return Unit{};
}

// A node on a runtime of its own.
size_t g_side_workers = 1;  // --workers of the two-process roles

struct Side {
  runtime::Runtime rt{runtime::RuntimeOptions{.workers = g_side_workers}};
  std::shared_ptr<MeshNode> node;
  clockid_t cpu{};

  Side(const std::array<uint8_t, 32>& psk, const wire::SocketAddr& bind, uint64_t socket_buffer) {
    auto made = rt.block_on(create_node(psk, bind, socket_buffer));
    if (!made) bug("node failed to build: {}", made.error().text());
    node = std::move(*made);
    // With more than one worker the node's work spreads over them: the whole process is counted.
    cpu = g_side_workers > 1 ? CLOCK_PROCESS_CPUTIME_ID : rt.block_on(worker_cpu_clock());
  }
  ~Side() {
    node->shutdown();
    node.reset();
    rt.shutdown();
  }
  const StreamControlCounters& control() const { return *node->tables()->streams.counters; }
  std::shared_ptr<wire::StreamEntry> stream_to(uint64_t peer) const {
    const auto entry = node->tables()->sessions.table->get(peer);
    return entry ? entry->session->streams().find_stream(kStream) : nullptr;
  }
  // The transfer's stream on whichever session carries it (the receiver knows no peer id).
  std::shared_ptr<wire::StreamEntry> any_stream() const {
    std::shared_ptr<wire::StreamEntry> found;
    node->tables()->sessions.table->for_each([&](const auto&, const SessionTableEntry& e) {
      if (!found) found = e.session->streams().find_stream(kStream);
    });
    return found;
  }
};

// The reliable mode's counters of a stream (zero for another mode).
wire::ReliableMode::Stats reliable_stats(wire::StreamEntry& stream) {
  return stream.with_mode([](wire::ReliabilityMode& m) {
    const auto* reliable = dynamic_cast<const wire::ReliableMode*>(&m);
    return reliable ? reliable->stats() : wire::ReliableMode::Stats{};
  });
}

std::array<uint8_t, 32> bench_psk() {
  std::array<uint8_t, 32> psk{};
  for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(0xA0 + i);
  return psk;
}

// Two started nodes on loopback, node 0 with a session to node 1 and stream kStream open to it.
struct Pair {
  Side sender;
  Side receiver;
  std::shared_ptr<CountingBranch> branch = std::make_shared<CountingBranch>();
  std::optional<StreamHandle> handle;
  std::string error;

  Pair(const StreamConfig& config, uint64_t socket_buffer)
      : sender(bench_psk(), wire::SocketAddr::v4({127, 0, 0, 1}, 0), socket_buffer),
        receiver(bench_psk(), wire::SocketAddr::v4({127, 0, 0, 1}, 0), socket_buffer) {
    receiver.node->tables()->receive.handlers->install_inbound(InboundBranch::EventData, branch);
    sender.rt.block_on(start_node(sender.node));
    receiver.rt.block_on(start_node(receiver.node));
    auto dialed = sender.rt.block_on(dial(sender.node, receiver.node->noise_static().public_key,
                                          receiver.node->node_id(), wire::PeerAddr::direct(receiver.node->local_addr())));
    if (!dialed || !dialed->installed) {
      error = "handshake failed";
      return;
    }
    auto h = sender.node->open_stream(receiver.node->node_id(), kStream, config);
    if (!h) {
      error = "open_stream failed";
      return;
    }
    handle = *h;
  }
};

// What one transfer took, and what the counters moved by meanwhile.
struct Figures {
  double seconds = 0, send_cpu = 0, recv_cpu = 0, proc_cpu = 0;
  std::map<std::string, double> counted;  // counter deltas
};

// Sends `payload` bytes (whole events) on the pair's stream and waits until all of it was
// delivered; nothing when it stalled or failed (`error` says which).
std::optional<Figures> transfer(Pair& pair, uint64_t payload, std::string& error) {
  Side& s = pair.sender;
  Side& r = pair.receiver;
  const auto& rc = s.node->router()->counters();
  const auto& rx = r.node->transport()->receive_counters();
  const auto& tx = s.node->transport()->send_counters();
  auto snap = [&] {
    return std::map<std::string, uint64_t>{
        {"rcvbuf_drops", udp_rcvbuf_errors()},
        {"resent", s.control().retransmitted.load()},
        {"nack_pkts", r.control().retransmit_requests.packets.load()},
        {"ack_range_pkts", r.control().ack_ranges.packets.load()},
        {"resets", s.control().resets.packets.load()},
        {"grant_pkts", r.control().grants.packets.load()},
        {"router_sent", rc.sent.load()},
        {"router_calls", rc.send_calls.load()},
        {"direct_sent", tx.datagrams.load()},
        {"direct_calls", tx.calls.load()},
        {"injected_losses", rc.injected_losses.load()},
        {"recv_calls", rx.calls.load()},
        {"recv_dgrams", rx.datagrams.load()},
    };
  };
  const uint64_t events = payload / kEventSize;
  const uint64_t bytes = events * kEventSize;
  const uint64_t base = pair.branch->bytes();
  const auto before = snap();
  const double s0 = seconds_of(s.cpu), r0 = seconds_of(r.cpu), p0 = process_cpu_seconds();
  const auto t0 = SteadyClock::now();
  auto task = s.rt.spawn(send_all(s.node, *pair.handle, events, 32));
  while (pair.branch->bytes() - base < bytes && SteadyClock::now() - t0 < kGiveUp) std::this_thread::sleep_for(200us);
  const auto t1 = SteadyClock::now();
  if (pair.branch->bytes() - base < bytes) {
    task.abort();
    error = fmt::format("transfer stalled after {:.1f} MiB (resets sent: {})",
                        static_cast<double>(pair.branch->bytes() - base) / (1 << 20),
                        s.control().resets.packets.load() - before.at("resets"));
    return std::nullopt;
  }
  auto joined = s.rt.block_on(task.join());
  if (!joined || !*joined) {
    error = "send failed";
    return std::nullopt;
  }
  Figures f;
  f.seconds = std::chrono::duration<double>(t1 - t0).count();
  f.send_cpu = seconds_of(s.cpu) - s0;
  f.recv_cpu = seconds_of(r.cpu) - r0;
  f.proc_cpu = process_cpu_seconds() - p0;
  for (const auto& [k, v] : snap()) f.counted[k] = static_cast<double>(v - before.at(k));
  f.counted["data_pkts"] = static_cast<double>(events);
  return f;
}

double gbps(uint64_t payload, double seconds) { return static_cast<double>(payload) * 8.0 / seconds / 1e9; }

double per(double a, double b) { return b > 0 ? a / b : 0.0; }

// Args: credit window, whether the stream's packets go through the router, socket buffers in KiB
// (0: the node's defaults).
void BM_TwoNodeStream(benchmark::State& state) {
  const StreamConfig config{.window = static_cast<uint32_t>(state.range(0)),
                            .weight = 1,
                            .reliable = 1,
                            .use_router = static_cast<uint8_t>(state.range(1))};
  const double seal_gbps = bare_seal_gbps(300ms);
  Pair pair(config, static_cast<uint64_t>(state.range(2)) << 10);
  if (!pair.handle) {
    state.SkipWithError(pair.error.c_str());
    return;
  }
  const uint64_t payload = kTransfer / kEventSize * kEventSize;
  Figures f;
  for (auto _ : state) {
    std::string error;
    auto got = transfer(pair, payload, error);
    if (!got) {
      state.SkipWithError(error.c_str());
      return;
    }
    f = std::move(*got);
    state.SetIterationTime(f.seconds);
  }
  const double gib = static_cast<double>(payload) / kGiB;
  const double rate = gbps(payload, f.seconds);
  state.counters["payload_Gbps"] = rate;
  state.counters["bare_seal_Gbps"] = seal_gbps;
  state.counters["ratio"] = rate / seal_gbps;
  state.counters["send_cpu_s_per_GiB"] = f.send_cpu / gib;
  state.counters["recv_cpu_s_per_GiB"] = f.recv_cpu / gib;
  state.counters["proc_cpu_s_per_GiB"] = f.proc_cpu / gib;
  // The direct path sends one datagram per sendto.
  state.counters["send_dgrams_per_call"] = per(f.counted["router_sent"] + f.counted["direct_sent"],
                                              f.counted["router_calls"] + f.counted["direct_calls"]);
  state.counters["recv_dgrams_per_call"] = per(f.counted["recv_dgrams"], f.counted["recv_calls"]);
  state.counters["grants_per_data_pkt"] = per(f.counted["grant_pkts"], f.counted["data_pkts"]);
  for (const char* k : {"rcvbuf_drops", "resent", "nack_pkts", "resets"}) state.counters[k] = f.counted[k];
  state.SetBytesProcessed(static_cast<int64_t>(payload * state.iterations()));
}
BENCHMARK(BM_TwoNodeStream)
    ->ArgNames({"window", "router", "sockbuf_KiB"})
    ->Args({256'000, 0, 0})
    ->Args({256'000, 1, 0})
    ->Args({1'048'576, 0, 4096})
    ->Args({1'048'576, 1, 4096})
    ->Args({4'194'304, 0, 4096})
    ->Args({4'194'304, 1, 4096})
    ->Args({1'048'576, 1, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A clean transfer, then the same under 1 % loss, on one router stream (the loss is injected as
// the router takes packets). `recovery_ms_per_loss`: the time the loss added, per lost packet.
// Args: credit window, whether the receiver's index has the sender announce ack ranges.
void BM_TwoNodeStreamUnderLoss(benchmark::State& state) {
  const StreamConfig config{
      .window = static_cast<uint32_t>(state.range(0)), .weight = 1, .reliable = 1, .use_router = 1};
  Pair pair(config, kBigSocketBuffer);
  if (!pair.handle) {
    state.SkipWithError(pair.error.c_str());
    return;
  }
  if (state.range(1) != 0) {
    behavior::CapabilityEntry e;
    e.node_id = pair.sender.node->node_id();
    e.version = 1;
    e.ttl_secs = 3600;
    e.tags = {std::string(behavior::kStreamAckRangesFeatureTag)};
    if (!pair.receiver.node->tables()->capabilities.index->apply(std::move(e))) bug("entry refused");
  }
  const uint64_t payload = kLossTransfer / kEventSize * kEventSize;
  Figures clean, lossy;
  for (auto _ : state) {
    std::string error;
    auto a = transfer(pair, payload, error);
    if (!a) {
      state.SkipWithError(error.c_str());
      return;
    }
    pair.sender.node->router()->set_loss_period(kLossPeriod);
    auto b = transfer(pair, payload, error);
    pair.sender.node->router()->set_loss_period(0);
    if (!b) {
      state.SkipWithError(error.c_str());
      return;
    }
    clean = std::move(*a);
    lossy = std::move(*b);
    state.SetIterationTime(lossy.seconds);
  }
  const double losses = lossy.counted["injected_losses"];
  state.counters["clean_Gbps"] = gbps(payload, clean.seconds);
  state.counters["lossy_Gbps"] = gbps(payload, lossy.seconds);
  state.counters["losses"] = losses;
  state.counters["recovery_ms_per_loss"] = per((lossy.seconds - clean.seconds) * 1e3, losses);
  state.counters["resent_per_loss"] = per(lossy.counted["resent"], losses);
  state.counters["lossy_vs_clean"] = per(clean.seconds, lossy.seconds);
  for (const char* k : {"resent", "nack_pkts", "ack_range_pkts", "resets", "rcvbuf_drops"}) {
    state.counters[k] = lossy.counted[k];
  }
}
BENCHMARK(BM_TwoNodeStreamUnderLoss)
    ->ArgNames({"window", "ack_ranges"})
    ->Args({256'000, 0})
    ->Args({256'000, 1})
    ->Args({1'048'576, 0})
    ->Args({1'048'576, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- two processes ------------------------------------------------------------------------------

std::optional<std::string> option(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a.size() > name.size() + 2 && a.substr(0, 2) == "--" && a.substr(2, name.size()) == name &&
        a[name.size() + 2] == '=') {
      return std::string(a.substr(name.size() + 3));
    }
  }
  return std::nullopt;
}

std::optional<std::array<uint8_t, 32>> key_of_hex(std::string_view hex) {
  std::array<uint8_t, 32> key{};
  if (!wire::hex_decode_into(hex, key)) return std::nullopt;
  return key;
}

std::optional<std::array<uint8_t, 32>> psk_from_file(const std::string& path) {
  std::ifstream in(path);
  std::string hex;
  if (!(in >> hex)) return std::nullopt;
  return key_of_hex(hex);
}

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 2;
}

uint64_t number_option(int argc, char** argv, std::string_view name, uint64_t otherwise) {
  const auto v = option(argc, argv, name);
  return v ? std::strtoull(v->c_str(), nullptr, 0) : otherwise;
}

int run_receiver(int argc, char** argv, const std::array<uint8_t, 32>& psk) {
  const auto listen = option(argc, argv, "listen");
  const auto bind = listen ? wire::SocketAddr::parse(*listen) : std::nullopt;
  if (!bind) return fail("receiver: --listen=ADDR:PORT is needed");
  const uint64_t payload = (number_option(argc, argv, "mib", 256) << 20) / kEventSize * kEventSize;
  Side side(psk, *bind, number_option(argc, argv, "sockbuf", kBigSocketBuffer));
  auto branch = std::make_shared<CountingBranch>();
  side.node->tables()->receive.handlers->install_inbound(InboundBranch::EventData, branch);
  side.rt.block_on(start_node(side.node));
  std::printf("listening on %s\nnode id: %016llx\npublic key: %s\n", side.node->local_addr().text().c_str(),
              static_cast<unsigned long long>(side.node->node_id()),
              wire::hex_encode(side.node->noise_static().public_key).c_str());
  std::fflush(stdout);
  while (branch->bytes() == 0) std::this_thread::sleep_for(1ms);
  const double cpu0 = seconds_of(side.cpu);
  const double all0 = node_cpu_seconds();
  auto last_change = SteadyClock::now();
  uint64_t seen = 0;
  while (branch->bytes() < payload && SteadyClock::now() - last_change < kGiveUp) {
    std::this_thread::sleep_for(1ms);
    if (branch->bytes() != seen) {
      seen = branch->bytes();
      last_change = SteadyClock::now();
    }
  }
  const uint64_t got = branch->bytes();
  const double secs = branch->active_seconds();
  const double cpu = seconds_of(side.cpu) - cpu0;
  const double all = node_cpu_seconds() - all0;
  const auto& rx = side.node->transport()->receive_counters();
  std::printf("received %.1f MiB of %.1f in %.3f s: %.3f Gbit/s payload, %.3f CPU s per GiB, %.2f cores (the "
              "worker %.2f), %.2f datagrams per receive call (receive offload %s, %llu coalesced buffers)\nhash: "
              "%016llx\n",
              static_cast<double>(got) / (1 << 20), static_cast<double>(payload) / (1 << 20), secs, gbps(got, secs),
              all / (static_cast<double>(got) / kGiB), per(all, secs), per(cpu, secs),
              per(static_cast<double>(rx.datagrams.load()), static_cast<double>(rx.calls.load())),
              side.node->transport()->receive_offload() ? "on" : "off",
              static_cast<unsigned long long>(rx.coalesced.load()), static_cast<unsigned long long>(branch->hash()));
  std::fflush(stdout);
  if (const auto stream = side.any_stream()) {
    const wire::ReliableMode::Stats st = reliable_stats(*stream);
    std::printf("receiver: %llu duplicates received, %llu refused for too many gaps, %llu refused beyond the "
                "window\n",
                static_cast<unsigned long long>(st.duplicates_received),
                static_cast<unsigned long long>(st.refused_too_many_gaps),
                static_cast<unsigned long long>(st.refused_beyond_window));
    std::fflush(stdout);
  }
  // Stays up a little, so that the acknowledgements of the last packets (lost ones too) reach the
  // sender.
  if (got >= payload) std::this_thread::sleep_for(3s);
  return got >= payload ? 0 : 1;
}

// --timeline=1 on the sender: a thread samples the stream every 250 µs while it sends and the
// sender prints what held it: the share of samples with less credit than one full packet, with
// the congestion window full, with neither (the worker busy or waiting elsewhere), the mean
// congestion window, packets in flight and smoothed round trip, and the worker's busy share.
// --timeline=PATH also writes one line per sample there.
class StreamSampler {
 public:
  StreamSampler(std::shared_ptr<wire::StreamEntry> stream, clockid_t cpu, std::string path)
      : stream_(std::move(stream)), cpu_(cpu), path_(std::move(path)), thread_([this] { run(); }) {}
  ~StreamSampler() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    done_.store(true);
    thread_.join();
  }
  void print() const {
    const double n = static_cast<double>(std::max<uint64_t>(samples_, 1));
    std::printf("timeline: %llu samples: %.1f %% short of credit, %.1f %% congestion window full, %.1f %% neither; "
                "mean congestion window %.1f, in flight %.1f, smoothed round trip %.0f us; worker busy %.2f\n",
                static_cast<unsigned long long>(samples_), 100.0 * static_cast<double>(credit_bound_) / n,
                100.0 * static_cast<double>(cwnd_bound_) / n,
                100.0 * static_cast<double>(samples_ - credit_bound_ - cwnd_bound_) / n, cwnd_sum_ / n, flight_sum_ / n,
                srtt_sum_ / n, busy_);
  }

 private:
  void run() {
    std::FILE* out = path_.empty() || path_ == "1" ? nullptr : std::fopen(path_.c_str(), "w");
    const auto t0 = SteadyClock::now();
    const double cpu0 = seconds_of(cpu_);
    while (!done_.load()) {
      std::this_thread::sleep_for(250us);
      const uint32_t credit = stream_->credit_available();
      double cwnd = 0, srtt = 0;
      size_t flight = 0;
      stream_->with_mode([&](wire::ReliabilityMode& m) {
        if (const auto* r = dynamic_cast<const wire::ReliableMode*>(&m)) {
          cwnd = r->congestion_window();
          flight = r->in_flight_count();
          srtt = r->rtt().srtt() ? std::chrono::duration<double, std::micro>(*r->rtt().srtt()).count() : 0;
        }
      });
      ++samples_;
      if (credit < kSealedSize + 84) {
        ++credit_bound_;
      } else if (static_cast<double>(flight) + 1 > cwnd) {
        ++cwnd_bound_;
      }
      cwnd_sum_ += cwnd;
      flight_sum_ += static_cast<double>(flight);
      srtt_sum_ += srtt;
      const double t = std::chrono::duration<double>(SteadyClock::now() - t0).count();
      if (out != nullptr) std::fprintf(out, "%.6f %u %.1f %zu %.0f %.4f\n", t, credit, cwnd, flight, srtt, seconds_of(cpu_) - cpu0);
    }
    const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    busy_ = (seconds_of(cpu_) - cpu0) / std::max(secs, 1e-9);
    if (out != nullptr) std::fclose(out);
  }

  std::shared_ptr<wire::StreamEntry> stream_;
  clockid_t cpu_;
  std::string path_;
  std::atomic<bool> done_{false};
  uint64_t samples_ = 0, credit_bound_ = 0, cwnd_bound_ = 0;
  double cwnd_sum_ = 0, flight_sum_ = 0, srtt_sum_ = 0, busy_ = 0;
  std::thread thread_;
};

int run_sender(int argc, char** argv, const std::array<uint8_t, 32>& psk) {
  const auto peer_text = option(argc, argv, "peer");
  const auto peer = peer_text ? wire::SocketAddr::parse(*peer_text) : std::nullopt;
  const auto key_text = option(argc, argv, "peer-key");
  const auto key = key_text ? key_of_hex(*key_text) : std::nullopt;
  const auto id_text = option(argc, argv, "peer-id");
  if (!peer || !key || !id_text) return fail("sender: --peer=ADDR:PORT --peer-key=HEX --peer-id=HEX are needed");
  const uint64_t peer_id = std::strtoull(id_text->c_str(), nullptr, 16);
  const auto bind_text = option(argc, argv, "bind");
  const auto bind = bind_text ? wire::SocketAddr::parse(*bind_text)
                              : std::optional(peer->is_v4() ? wire::SocketAddr::v4({0, 0, 0, 0}, 0)
                                                            : wire::SocketAddr::v6(wire::SocketAddr::V6Bytes{}, 0));
  if (!bind) return fail("sender: --bind=ADDR:PORT does not read");
  const StreamConfig config{.window = static_cast<uint32_t>(number_option(argc, argv, "window", 256'000)),
                            .weight = 1,
                            .reliable = 1,
                            .use_router = static_cast<uint8_t>(number_option(argc, argv, "router", 0) != 0)};
  const uint64_t events = (number_option(argc, argv, "mib", 256) << 20) / kEventSize;
  const uint64_t payload = events * kEventSize;

  Side side(psk, *bind, number_option(argc, argv, "sockbuf", kBigSocketBuffer));
  side.rt.block_on(start_node(side.node));
  // One attempt per call; a lossy link may need a few.
  auto dialed = side.rt.block_on(dial(side.node, *key, peer_id, wire::PeerAddr::direct(*peer)));
  for (int attempt = 1; attempt < 10 && (!dialed || !dialed->installed); ++attempt) {
    dialed = side.rt.block_on(dial(side.node, *key, peer_id, wire::PeerAddr::direct(*peer)));
  }
  if (!dialed) return fail(fmt::format("sender: the handshake failed: {}", dialed.error().text()));
  auto h = side.node->open_stream(peer_id, kStream, config);
  if (!h) return fail(fmt::format("sender: {}", h.error().text()));
  const double cpu0 = seconds_of(side.cpu);
  const double all0 = node_cpu_seconds();
  const auto& rc = side.node->router()->counters();
  const auto& tx = side.node->transport()->send_counters();
  const uint64_t calls0 = rc.send_calls.load() + tx.calls.load(), sent0 = rc.sent.load() + tx.datagrams.load();
  const auto t0 = SteadyClock::now();
  uint64_t hash = 0;
  std::optional<StreamSampler> sampler;
  if (const auto timeline = option(argc, argv, "timeline"); timeline && *timeline != "0") {
    if (auto s = side.stream_to(peer_id)) sampler.emplace(std::move(s), side.cpu, *timeline);
  }
  auto sent = side.rt.block_on(send_all(side.node, *h, events, 32, &hash));
  if (sampler) sampler->stop();
  if (!sent) return fail(fmt::format("sender: {}", sent.error().text()));
  // Done when the peer has acknowledged everything.
  const auto stream = side.stream_to(peer_id);
  while (stream && stream->bytes_acknowledged() < stream->bytes_sent() && SteadyClock::now() - t0 < kGiveUp) {
    std::this_thread::sleep_for(200us);
  }
  const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  const double cpu = seconds_of(side.cpu) - cpu0;
  const double all = node_cpu_seconds() - all0;
  const bool whole = stream && stream->bytes_acknowledged() >= stream->bytes_sent();
  const uint64_t resent =
      side.control().retransmitted.load() + side.node->tables()->sends.counters->retransmissions.load();
  std::printf("sent %.1f MiB in %.3f s: %.3f Gbit/s payload, %.3f CPU s per GiB, %.2f cores (the worker %.2f), %.2f "
              "datagrams per send call (segmentation offload %s); %llu packets resent, %llu stream resets%s\nhash: "
              "%016llx\n",
              static_cast<double>(payload) / (1 << 20), secs, gbps(payload, secs), all / (static_cast<double>(payload) / kGiB),
              per(all, secs), per(cpu, secs),
              per(static_cast<double>(rc.sent.load() + tx.datagrams.load() - sent0),
                  static_cast<double>(rc.send_calls.load() + tx.calls.load() - calls0)),
              side.node->transport()->segmentation() ? "on" : "off", static_cast<unsigned long long>(resent), static_cast<unsigned long long>(side.control().resets.packets.load()),
              whole ? "" : " (not all acknowledged)", static_cast<unsigned long long>(hash));
  if (sampler) sampler->print();
  if (stream) {
    const wire::ReliableMode::Stats st = reliable_stats(*stream);
    std::printf("sender: %llu resent on report, %llu on timeout (%llu timeouts), %llu loss episodes, %llu asked again "
                "within a round trip\n",
                static_cast<unsigned long long>(st.resent_on_report), static_cast<unsigned long long>(st.resent_on_timeout),
                static_cast<unsigned long long>(st.timeouts), static_cast<unsigned long long>(st.loss_episodes),
                static_cast<unsigned long long>(st.asked_again_too_soon));
  }
  return whole ? 0 : 1;
}

// Plain UDP datagrams of kSealedSize + 80 bytes (a full sealed packet on the wire).
constexpr size_t kUdpDatagram = kSealedSize + 80;

std::optional<sockaddr_storage> sockaddr_of(const wire::SocketAddr& a, socklen_t& len) {
  sockaddr_storage ss{};
  const std::string text = a.text();
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || !a.is_v4()) return std::nullopt;
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<uint16_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 10)));
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &in->sin_addr) != 1) return std::nullopt;
  len = sizeof(sockaddr_in);
  return ss;
}

// The IPv4 address of `--listen` (a sink) or `--peer` (a source).
std::optional<sockaddr_storage> endpoint_option(int argc, char** argv, bool sink, socklen_t& len) {
  const auto where_text = option(argc, argv, sink ? "listen" : "peer");
  const auto where = where_text ? wire::SocketAddr::parse(*where_text) : std::nullopt;
  return where ? sockaddr_of(*where, len) : std::nullopt;
}

int run_udp(bool sink, int argc, char** argv) {
  socklen_t len = 0;
  const auto sa = endpoint_option(argc, argv, sink, len);
  if (!sa) return fail("udp: --listen=IPV4:PORT (sink) or --peer=IPV4:PORT (source) is needed");
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return fail("udp: socket failed");
  const int buffer = static_cast<int>(kBigSocketBuffer);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::vector<uint8_t> buf(kUdpDatagram + 64, 0x5A);
  const auto span = std::chrono::seconds(number_option(argc, argv, "seconds", sink ? 5 : 3));
  uint64_t bytes = 0;
  double cpu0 = process_cpu_seconds();
  if (sink) {
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*sa), len) != 0) return fail("udp: bind failed");
    timeval tv{0, 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::printf("listening\n");
    std::fflush(stdout);
    std::optional<SteadyClock::time_point> first;
    SteadyClock::time_point last{};
    const auto opened = SteadyClock::now();
    while (SteadyClock::now() - (first ? *first : opened) < span + std::chrono::seconds(1)) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        if (first && SteadyClock::now() - last > 500ms) break;
        continue;
      }
      if (!first) {
        first = SteadyClock::now();
        cpu0 = process_cpu_seconds();
      }
      last = SteadyClock::now();
      bytes += static_cast<uint64_t>(n);
    }
    const double secs = first ? std::chrono::duration<double>(last - *first).count() : 0.0;
    std::printf("udp received %.1f MiB in %.3f s: %.3f Gbit/s, %.2f cores\n", static_cast<double>(bytes) / (1 << 20),
                secs, secs > 0 ? gbps(bytes, secs) : 0.0, per(process_cpu_seconds() - cpu0, secs));
  } else {
    const auto t0 = SteadyClock::now();
    auto now = t0;
    while (now - t0 < span) {
      for (int i = 0; i < 64; ++i) {
        if (::sendto(fd, buf.data(), kUdpDatagram, 0, reinterpret_cast<const sockaddr*>(&*sa), len) > 0) bytes += kUdpDatagram;
      }
      now = SteadyClock::now();
    }
    const double secs = std::chrono::duration<double>(now - t0).count();
    std::printf("udp sent %.1f MiB in %.3f s: %.3f Gbit/s, %.2f cores\n", static_cast<double>(bytes) / (1 << 20), secs,
                gbps(bytes, secs), per(process_cpu_seconds() - cpu0, secs));
  }
  ::close(fd);
  return 0;
}

// Kernel TCP through the same path, for comparison: the source writes MIB MiB down one connection,
// the sink reads them and prints the rate from its first byte to the end of the stream.
int run_tcp(bool sink, int argc, char** argv) {
  socklen_t len = 0;
  const auto sa = endpoint_option(argc, argv, sink, len);
  if (!sa) return fail("tcp: --listen=IPV4:PORT (sink) or --peer=IPV4:PORT (source) is needed");
  const uint64_t total = number_option(argc, argv, "mib", 64) << 20;
  std::vector<uint8_t> buf(1 << 20, 0x5A);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return fail("tcp: socket failed");
  if (sink) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*sa), len) != 0 || ::listen(fd, 1) != 0) {
      return fail("tcp: bind or listen failed");
    }
    // A source whose connection never came up (or died) under heavy loss must not hold the run.
    const timeval idle{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    std::printf("listening\n");
    std::fflush(stdout);
    const int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) return fail("tcp: no connection within 30 s");
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    uint64_t bytes = 0;
    std::optional<SteadyClock::time_point> first;
    for (;;) {
      const ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return fail("tcp: nothing received for 30 s");
      if (n <= 0) break;
      if (!first) first = SteadyClock::now();
      bytes += static_cast<uint64_t>(n);
    }
    const double secs = first ? std::chrono::duration<double>(SteadyClock::now() - *first).count() : 0.0;
    std::printf("tcp received %.1f MiB in %.3f s: %.3f Gbit/s\n", static_cast<double>(bytes) / (1 << 20), secs,
                secs > 0 ? gbps(bytes, secs) : 0.0);
    ::close(conn);
  } else {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*sa), len) != 0) return fail("tcp: connect failed");
    uint64_t sent = 0;
    while (sent < total) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - sent));
      const ssize_t w = ::send(fd, buf.data(), n, 0);
      if (w <= 0) return fail("tcp: send failed");
      sent += static_cast<uint64_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
    char byte = 0;
    (void)::recv(fd, &byte, 1, 0);  // the sink closes once it has read everything
  }
  ::close(fd);
  return 0;
}

int run_role(const std::string& role, int argc, char** argv) {
  if (role == "seal") {
    const auto ms = std::chrono::milliseconds(number_option(argc, argv, "seconds", 2) * 1000);
    std::printf("bare seal: %.3f Gbit/s on one core\n", bare_seal_gbps(ms));
    return 0;
  }
  if (role == "udp-sink" || role == "udp-source") return run_udp(role == "udp-sink", argc, argv);
  if (role == "tcp-sink" || role == "tcp-source") return run_tcp(role == "tcp-sink", argc, argv);
  g_side_workers = std::max<size_t>(number_option(argc, argv, "workers", 1), 1);
  const auto psk_path = option(argc, argv, "psk-file");
  const auto psk = psk_path ? psk_from_file(*psk_path) : std::nullopt;
  if (!psk) return fail("--psk-file=F is needed: F holds the shared key as 64 hex digits");
  if (role == "receiver") return run_receiver(argc, argv, *psk);
  if (role == "sender") return run_sender(argc, argv, *psk);
  return fail("--role is receiver or sender");
}

}  // namespace
}  // namespace qel::mesh

int main(int argc, char** argv) {
  if (auto role = qel::mesh::option(argc, argv, "role")) return qel::mesh::run_role(*role, argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
