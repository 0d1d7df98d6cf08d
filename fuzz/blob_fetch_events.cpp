// Blob fetch requests (subprotocol 0x1100) from peers and strangers, against a node whose holder
// tasks are bounded at 2 per peer and 3 in all: every holder serves a hash that a variant-0 event
// of the packet names, to the sender, on the packet's stream; no more holders run than the bounds
// allow; every slot comes back once the holders end; requests of node id 0 start nothing.
//
// Input: the stream id (u64), then the delivery script (fuzz/support/delivery_node.hpp).
#include "fuzz/support/delivery_node.hpp"
#include "src/adapter/qel/mesh/delivery/blob_fetch.hpp"
#include "src/adapter/qel/mesh/delivery/blob_holders.hpp"
#include "src/adapter/qel/mesh/core/blob_transfer.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using namespace qel::mesh;

struct Store final : BlobStoreHandle {};

struct Served {
  uint64_t requester = 0;
  uint64_t stream = 0;
  BlobHash hash{};
};

struct CheckingTransfer final : BlobTransfer {
  void on_transfer_chunk(uint64_t, uint64_t, uint64_t, std::span<const wire::SharedBytes>) override {
    __builtin_trap();
  }
  void finish_transfer(uint64_t, uint64_t, std::string_view) override { __builtin_trap(); }
  std::shared_ptr<BlobStoreHandle> blob_store() const override { return store; }
  asio::awaitable<void> serve_blob_transfer(std::shared_ptr<BlobStoreHandle> s, uint64_t requester, uint64_t stream_id,
                                            BlobHash hash) override {
    if (s != store || limits->running() > limits->per_node() || limits->running_for(requester) > limits->per_peer()) {
      __builtin_trap();
    }
    std::lock_guard lock(mu);
    served.push_back(Served{requester, stream_id, hash});
    co_return;
  }
  std::shared_ptr<BlobStoreHandle> store = std::make_shared<Store>();
  std::shared_ptr<BlobHolderLimits> limits;
  std::mutex mu;
  std::vector<Served> served;
};

struct BlobFetchTarget {
  runtime::Runtime rt{runtime::RuntimeOptions{.workers = 1}};
  fuzzing::DeliveryNode node{[] {
    MeshNodeConfig c = console_config(std::array<uint8_t, 32>{7});
    c.blob_holders_per_peer = 2;
    c.blob_holders_per_node = 3;
    return c;
  }()};
  std::shared_ptr<CheckingTransfer> transfer = std::make_shared<CheckingTransfer>();
  BlobFetchTarget() {
    transfer->limits = node.tables->delivery.blob_holders;
    node.tables->delivery.blob_transfer->install(transfer);
  }
};

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static BlobFetchTarget* t = new BlobFetchTarget();
  fuzzing::FuzzInput in(data, size);
  wire::PacketHeader header;
  header.stream_id = in.le<uint64_t>();
  const fuzzing::DeliveryPacket p = fuzzing::read_delivery_packet(in);
  {
    std::lock_guard lock(t->transfer->mu);
    t->transfer->served.clear();
  }
  serve_blob_fetch_requests(header, p.events, p.sender, t->node.refs);

  // The holders end on their own; their slots must all come back.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (t->node.tables->delivery.blob_holders->running() != 0) {
    if (std::chrono::steady_clock::now() > deadline) __builtin_trap();
    std::this_thread::yield();
  }

  std::vector<BlobHash> named;
  for (const wire::SharedBytes& e : p.events) {
    if (const auto h = parse_blob_fetch_request(e.span())) named.push_back(*h);
  }
  std::lock_guard lock(t->transfer->mu);
  if (p.sender == 0 && !t->transfer->served.empty()) __builtin_trap();
  if (t->transfer->served.size() > named.size()) __builtin_trap();
  for (const Served& s : t->transfer->served) {
    if (s.requester != p.sender || s.stream != header.stream_id) __builtin_trap();
    if (std::find(named.begin(), named.end(), s.hash) == named.end()) __builtin_trap();
  }
  return 0;
}
