// A 16 MiB blob fetched between two nodes on loopback, against a bare reliable stream carrying the
// same bytes in the same 8,000-byte events with the same stream settings, in the same run. Each
// node runs on a runtime of its own. The fetch's figure includes the request, the holder's lookup,
// the reassembly and the requester's hash check; the ratio is what the transfer protocol costs
// over the stream it rides on.
#include "src/adapter/qel/dataforts/blob/blob_transfer_service.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "src/adapter/qel/mesh/core/config.hpp"
#include "src/adapter/qel/mesh/delivery/delivery_tables.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/runtime.hpp"
#include "wire/src/bug.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace qel::dataforts {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kBlobSize = 16u << 20;
constexpr uint64_t kBareStream = 0x51;
constexpr auto kGiveUp = 60s;

std::array<uint8_t, 32> bench_psk() {
  std::array<uint8_t, 32> psk{};
  for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(0xB0 + i);
  return psk;
}

asio::awaitable<mesh::MeshNode::CreateResult> create_node() {
  mesh::MeshNodeConfig config = mesh::console_config(bench_psk());
  config.bind_addr = wire::SocketAddr::v4({127, 0, 0, 1}, 0);
  co_return co_await mesh::MeshNode::create(identity::EntityKeypair::generate(), std::move(config));
}

struct Side {
  runtime::Runtime rt{runtime::RuntimeOptions{.workers = 1}};
  std::shared_ptr<mesh::MeshNode> node;
  std::shared_ptr<redex::Redex> redex;
  std::shared_ptr<MeshBlobAdapter> adapter;
  std::shared_ptr<BlobTransferService> service;

  Side() {
    auto made = rt.block_on(create_node());
    if (!made) bug("node failed to build: {}", made.error().text());
    node = std::move(*made);
    rt.block_on([](std::shared_ptr<mesh::MeshNode> n) -> asio::awaitable<void> {
      n->start();
      co_return;
    }(node));
    redex = std::make_shared<redex::Redex>(node->node_id());
    adapter = std::make_shared<MeshBlobAdapter>(MeshBlobSettings{"mesh", std::nullopt, std::nullopt, false, 16}, redex);
    service = std::make_shared<BlobTransferService>(node, adapter);
    service->install();
  }
  ~Side() {
    node->shutdown();
    service.reset();
    node.reset();
    rt.shutdown();
  }
};

struct CountingSink final : mesh::StreamSink {
  void deliver(const mesh::StreamDelivery& d) override { bytes.fetch_add(d.event.size(), std::memory_order_release); }
  std::atomic<uint64_t> bytes{0};
};

struct Pair {
  Side holder;
  Side requester;
  BlobHash hash{};
  wire::SharedBytes blob;
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();

  Pair() {
    std::vector<uint8_t> bytes(kBlobSize);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 13));
    auto put = holder.rt.block_on([&]() -> asio::awaitable<Result<BlobHash, BlobError>> {
      co_return holder.adapter->put_blob(bytes);
    }());
    if (!put) bug("put_blob failed: {}", put.error().text());
    hash = *put;
    blob = wire::SharedBytes::copy_of(bytes);
    auto dialed = requester.rt.block_on([](std::shared_ptr<mesh::MeshNode> from, std::array<uint8_t, 32> key,
                                           uint64_t to, wire::PeerAddr addr)
                                            -> asio::awaitable<Result<mesh::SessionInstallResult, adapter::AdapterError>> {
      co_return co_await from->connect(key, to, addr);
    }(requester.node, holder.node->noise_static().public_key, holder.node->node_id(),
                                                         wire::PeerAddr::direct(holder.node->local_addr())));
    if (!dialed || !dialed->installed) bug("handshake failed");
    // The session must be known on both sides before the holder opens a stream back.
    const auto t0 = SteadyClock::now();
    while (!holder.node->tables()->sessions.table->get(requester.node->node_id())) {
      if (SteadyClock::now() - t0 > 5s) bug("holder never saw the session");
      std::this_thread::sleep_for(1ms);
    }
    requester.node->tables()->delivery.stream_sinks->insert_or_assign(kBareStream, sink);
  }
};

Pair& pair() {
  // Shared by both benchmarks; released at exit, before the clock its runtimes read.
  static Pair p;
  return p;
}

void BM_BlobFetch16MiB(benchmark::State& state) {
  Pair& p = pair();
  for (auto _ : state) {
    auto got = p.requester.rt.block_on(p.requester.service->fetch(p.holder.node->node_id(), p.hash, kGiveUp));
    if (!got || got->size() != kBlobSize) {
      state.SkipWithError("fetch failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlobSize));
}

// The raw primitive: the holder sends the same bytes as 8,000-byte events on one stream with the
// transfer's settings; done when the requester's sink has them all.
void BM_BareStream16MiB(benchmark::State& state) {
  Pair& p = pair();
  for (auto _ : state) {
    const uint64_t base = p.sink->bytes.load();
    auto opened = p.holder.node->open_stream(p.requester.node->node_id(), kBareStream, transfer_stream_config());
    if (!opened) {
      state.SkipWithError("open_stream failed");
      break;
    }
    auto sent = p.holder.rt.block_on([](Pair& p, mesh::StreamHandle h) -> asio::awaitable<bool> {
      for (const wire::SharedBytes& chunk : transfer_chunks(p.blob)) {
        const std::span<const uint8_t> event = chunk.span();
        auto s = co_await mesh::send_on_stream(*p.holder.node, h, wire::EventList(&event, 1), kTransferSendRetries);
        if (!s) co_return false;
      }
      co_return true;
    }(p, *opened));
    const auto t0 = SteadyClock::now();
    while (sent && p.sink->bytes.load() - base < kBlobSize && SteadyClock::now() - t0 < kGiveUp) {
      std::this_thread::sleep_for(50us);
    }
    if (!sent || p.sink->bytes.load() - base < kBlobSize) {
      state.SkipWithError("bare stream stalled");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBlobSize));
}

BENCHMARK(BM_BareStream16MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BlobFetch16MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace qel::dataforts
