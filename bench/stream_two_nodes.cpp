// One reliable stream between two nodes on loopback, each node on its own one-worker runtime (so
// each side's work runs on one thread, whose CPU time is read directly): payload Gbit/s, CPU
// seconds per GiB on each side, datagrams per send system call, and beside them, measured in the
// same run on one core, the bare ChaCha20-Poly1305 seal rate on buffers the size of a full packet's
// sealed part, with the stream's rate as a fraction of it. Window 256,000 and a larger one; with
// the sender's packets straight to the socket, and through the router's batching send loop.
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/config.hpp"
#include "src/adapter/qel/mesh/inbound_branches.hpp"
#include "src/adapter/qel/mesh/mesh_node.hpp"
#include "src/adapter/qel/mesh/stream_send.hpp"
#include "src/runtime/runtime.hpp"
#include "wire/src/bug.hpp"

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/resource.h>
#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace qel::mesh {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kStream = 21;
constexpr size_t kEventSize = 8104;      // the largest event one packet carries: one event a packet
constexpr size_t kSealedSize = 8108;     // what a full packet seals
constexpr uint64_t kTransfer = 256ull << 20;
constexpr auto kGiveUp = 30s;  // a transfer that stalls this long is reported, not waited for
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

double seconds_of(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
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
  const auto start = std::chrono::steady_clock::now();
  auto now = start;
  while (now - start < span) {
    for (int i = 0; i < 64; ++i) {
      std::memcpy(nonce.data() + 4, &counter, 8);
      ++counter;
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), tag.data(), nullptr, buf.data(), buf.size(),
                                                         nullptr, 0, nullptr, nonce.data(), key.data());
    }
    benchmark::DoNotOptimize(buf.data());
    now = std::chrono::steady_clock::now();
  }
  const double secs = std::chrono::duration<double>(now - start).count();
  return static_cast<double>(counter) * kSealedSize * 8.0 / secs / 1e9;
}

// The receiving node's event-data branch: counts what stream kStream delivers.
class CountingBranch final : public InboundHandler {
 public:
  void handle(const InboundMessage& m, const ReceiveContext&) override {
    if (m.header.stream_id != kStream) return;
    uint64_t n = 0;
    for (const wire::SharedBytes& e : m.events) n += e.size();
    bytes_.fetch_add(n, std::memory_order_release);
  }
  uint64_t bytes() const { return bytes_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> bytes_{0};
};

asio::awaitable<clockid_t> worker_cpu_clock() {
  clockid_t id{};
  if (pthread_getcpuclockid(pthread_self(), &id) != 0) bug("pthread_getcpuclockid failed");
  co_return id;
}

asio::awaitable<MeshNode::CreateResult> create_node(std::array<uint8_t, 32> psk) {
  MeshNodeConfig config = console_config(psk);
  config.bind_addr = wire::SocketAddr::v4({127, 0, 0, 1}, 0);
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

asio::awaitable<Status<StreamSendError>> send_all(std::shared_ptr<MeshNode> node, StreamHandle h, uint64_t events,
                                                  size_t batch) {
  std::vector<std::vector<uint8_t>> bodies(batch, std::vector<uint8_t>(kEventSize, 0xA5));
  std::vector<std::span<const uint8_t>> spans(bodies.begin(), bodies.end());
  for (uint64_t at = 0; at < events; at += batch) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(batch, events - at));
    auto sent = co_await send_on_stream(*node, h, wire::EventList(spans.data(), n), std::numeric_limits<uint64_t>::max());
    if (!sent) co_return sent;
  }
  co_return Unit{};
}

// A node on a runtime of its own.
struct Side {
  runtime::Runtime rt{runtime::RuntimeOptions{.workers = 1}};
  std::shared_ptr<MeshNode> node;
  clockid_t cpu{};

  explicit Side(const std::array<uint8_t, 32>& psk) {
    auto made = rt.block_on(create_node(psk));
    if (!made) bug("node failed to build: {}", made.error().text());
    node = std::move(*made);
    cpu = rt.block_on(worker_cpu_clock());
  }
  ~Side() {
    node->shutdown();
    node.reset();
    rt.shutdown();
  }
};

// Args: credit window, whether the stream's packets go through the router.
void BM_TwoNodeStream(benchmark::State& state) {
  const auto window = static_cast<uint32_t>(state.range(0));
  const auto use_router = static_cast<uint8_t>(state.range(1));
  std::array<uint8_t, 32> psk{};
  for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(0xA0 + i);

  const double seal_gbps = bare_seal_gbps(300ms);

  Side sender(psk);
  Side receiver(psk);
  auto branch = std::make_shared<CountingBranch>();
  receiver.node->tables()->receive.handlers->install_inbound(InboundBranch::EventData, branch);
  sender.rt.block_on(start_node(sender.node));
  receiver.rt.block_on(start_node(receiver.node));
  auto dialed = sender.rt.block_on(dial(sender.node, receiver.node->noise_static().public_key,
                                        receiver.node->node_id(), wire::PeerAddr::direct(receiver.node->local_addr())));
  if (!dialed || !dialed->installed) {
    state.SkipWithError("handshake failed");
    return;
  }
  auto h = sender.node->open_stream(receiver.node->node_id(), kStream,
                                    StreamConfig{.window = window, .weight = 1, .reliable = 1, .use_router = use_router});
  if (!h) {
    state.SkipWithError("open_stream failed");
    return;
  }

  const uint64_t events = kTransfer / kEventSize;
  const uint64_t payload = events * kEventSize;
  double secs = 0, send_cpu = 0, recv_cpu = 0, proc_cpu = 0;
  uint64_t sent_before = 0, calls_before = 0;
  const auto& rc = sender.node->router()->counters();
  for (auto _ : state) {
    const uint64_t base = branch->bytes();
    sent_before = rc.sent.load();
    calls_before = rc.send_calls.load();
    const double s0 = seconds_of(sender.cpu), r0 = seconds_of(receiver.cpu), p0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto task = sender.rt.spawn(send_all(sender.node, *h, events, 32));
    while (branch->bytes() - base < payload && std::chrono::steady_clock::now() - t0 < kGiveUp) {
      std::this_thread::sleep_for(200us);
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (branch->bytes() - base < payload) {
      task.abort();
      state.counters["delivered_MiB"] = static_cast<double>(branch->bytes() - base) / (1 << 20);
      state.SkipWithError("transfer stalled");
      return;
    }
    auto joined = sender.rt.block_on(task.join());
    if (!joined || !*joined) {
      state.SkipWithError("send failed");
      return;
    }
    secs = std::chrono::duration<double>(t1 - t0).count();
    send_cpu = seconds_of(sender.cpu) - s0;
    recv_cpu = seconds_of(receiver.cpu) - r0;
    proc_cpu = process_cpu_seconds() - p0;
    state.SetIterationTime(secs);
  }
  const double gib = static_cast<double>(payload) / kGiB;
  const double gbps = static_cast<double>(payload) * 8.0 / secs / 1e9;
  const auto stream =
      sender.node->tables()->sessions.table->get(receiver.node->node_id())->session->streams().find_stream(kStream);
  const uint64_t data_packets = events;  // one event a packet
  state.counters["payload_Gbps"] = gbps;
  state.counters["bare_seal_Gbps"] = seal_gbps;
  state.counters["ratio"] = gbps / seal_gbps;
  state.counters["send_cpu_s_per_GiB"] = send_cpu / gib;
  state.counters["recv_cpu_s_per_GiB"] = recv_cpu / gib;
  state.counters["proc_cpu_s_per_GiB"] = proc_cpu / gib;
  const uint64_t calls = rc.send_calls.load() - calls_before;
  state.counters["router_dgrams_per_call"] =
      calls ? static_cast<double>(rc.sent.load() - sent_before) / static_cast<double>(calls) : 1.0;
  state.counters["grants_per_data_pkt"] =
      stream ? static_cast<double>(stream->grants_received()) / static_cast<double>(data_packets * state.iterations())
             : 0.0;
  state.SetBytesProcessed(static_cast<int64_t>(payload * state.iterations()));
}
BENCHMARK(BM_TwoNodeStream)
    ->ArgNames({"window", "router"})
    ->Args({256'000, 0})
    ->Args({1'048'576, 0})
    ->Args({256'000, 1})
    ->Args({1'048'576, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel::mesh
