// Blob fetch requests: the request format, one holder task per request, and the holder bounds per
// peer and per node.
#include "src/adapter/qel/mesh/delivery/blob_fetch.hpp"

#include "src/runtime/notify.hpp"
#include "tests/mesh/delivery_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using namespace test;

// A second requester, so the per-peer bound can be told apart from the per-node one.
constexpr uint64_t kOtherPeer = 0x3003;

// Builds variant bytes, then hash_len bytes counting up from 0x10, then `extra` 0xFF bytes.
// request({0}, 32, 5) is 38 bytes.
std::vector<uint8_t> request(std::vector<uint8_t> variant, size_t hash_len, size_t extra = 0) {
  std::vector<uint8_t> e = std::move(variant);
  for (size_t i = 0; i < hash_len; ++i) e.push_back(static_cast<uint8_t>(0x10 + i));
  e.insert(e.end(), extra, 0xFF);
  return e;
}

// The hash that request() writes, for as many bytes as a BlobHash holds.
BlobHash expected_hash() {
  BlobHash h;
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(0x10 + i);
  return h;
}

TEST(BlobFetchRequest, AVariantZeroRequestNamesItsHash) {
  struct Case {
    const char* what;
    std::vector<uint8_t> event;
    bool accepted;
  };
  // The variant is read as a varint. {0x80, 0x01} encodes 128, {0x80, 0x00} is a non-minimal 0,
  // and five continuation bytes never end. Bytes after the hash are accepted, and a short hash is
  // not.
  const Case cases[] = {
      {"variant 0, hash, 5 extra bytes", request({0}, 32, 5), true},
      {"variant 0, hash", request({0}, 32), true},
      {"empty", {}, false},
      {"variant 1", request({1}, 32), false},
      {"variant 128", request({0x80, 0x01}, 32), false},
      {"a varint that never ends", request({0x80, 0x80, 0x80, 0x80, 0x80}, 0), false},
      {"a varint that is not minimal", request({0x80, 0x00}, 32), false},
      {"a 31-byte hash", request({0}, 31), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto hash = parse_blob_fetch_request(c.event);
    ASSERT_EQ(hash.has_value(), c.accepted);
    if (hash) {
      EXPECT_EQ(*hash, expected_hash());
    }
  }
}

struct Store final : BlobStoreHandle {};

// Serves by waiting until released; records what it was asked.
struct ParkedTransfer final : BlobTransfer {
  void on_transfer_chunk(uint64_t, uint64_t, uint64_t, std::span<const wire::SharedBytes>) override {}
  void finish_transfer(uint64_t, uint64_t, std::string_view) override {}
  // The store is held weakly, so a test can drop it and see requests skipped.
  std::shared_ptr<BlobStoreHandle> blob_store() const override { return store.lock(); }
  asio::awaitable<void> serve_blob_transfer(std::shared_ptr<BlobStoreHandle> s, uint64_t requester, uint64_t stream_id,
                                            BlobHash hash) override {
    {
      std::lock_guard lock(mu);
      served.push_back(Served{requester, stream_id, hash, s.get()});
    }
    started.fetch_add(1);
    // The holder stays parked, keeping its slot, until the test notifies `release`.
    co_await release->notified();
    finished.fetch_add(1);
  }
  struct Served {
    uint64_t requester, stream;
    BlobHash hash;
    BlobStoreHandle* store;
  };
  std::weak_ptr<BlobStoreHandle> store;
  std::shared_ptr<runtime::Notify> release = std::make_shared<runtime::Notify>();
  std::mutex mu;
  std::vector<Served> served;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
};

struct BlobFetchTest : ::testing::Test, DeliveryFixture {
  BlobFetchTest()
      : DeliveryFixture([](MeshNodeConfig& c) {
          c.blob_holders_per_peer = 2;
          c.blob_holders_per_node = 3;
        }) {
    transfer->store = store;
  }
  void fetch(uint64_t sender, const std::vector<std::vector<uint8_t>>& events, uint64_t stream = 0x1100) {
    wire::PacketHeader h;
    h.stream_id = stream;
    serve_blob_fetch_requests(h, events_of(events), sender, refs);
  }
  BlobHolderLimits& limits() { return *refs.delivery.blob_holders; }
  // Lets every parked holder finish and waits (bounded) until the slots are back. A holder may not
  // be waiting yet when woken, so the wake is repeated.
  void finish_all() {
    // The wake is repeated up to 500 times with a 20 ms wait each, roughly 10 s in all.
    for (int round = 0; round < 500; ++round) {
      transfer->release->notify_waiters();
      if (qel::test::wait_until([&] { return limits().running() == 0; }, std::chrono::milliseconds(20))) return;
    }
    FAIL() << "holders still running";
  }

  std::shared_ptr<Store> store = std::make_shared<Store>();
  std::shared_ptr<ParkedTransfer> transfer = std::make_shared<ParkedTransfer>();
};

TEST_F(BlobFetchTest, EachRequestStartsOneHolderOnTheRequestsStream) {
  // No transfer is installed yet, so this request starts nothing.
  fetch(kPeerNode, {request({0}, 32, 5)});  // no transfer state installed
  refs.delivery.blob_transfer->install(transfer);
  // With a transfer installed, a sender of 0 still starts no holder.
  fetch(0, {request({0}, 32, 5)});
  EXPECT_EQ(limits().running(), 0u);

  // Of three events only the first is a valid request. The holder must see this packet's stream
  // id, not the default.
  fetch(kPeerNode, {request({0}, 32, 5), request({1}, 32), request({0}, 31)}, 0x2000'0000'0000'0042);
  ASSERT_TRUE(qel::test::wait_until([&] { return transfer->started.load() == 1; }));
  {
    std::lock_guard lock(transfer->mu);
    ASSERT_EQ(transfer->served.size(), 1u);
    EXPECT_EQ(transfer->served[0].requester, kPeerNode);
    EXPECT_EQ(transfer->served[0].stream, 0x2000'0000'0000'0042u);
    EXPECT_EQ(transfer->served[0].hash, expected_hash());
    EXPECT_EQ(transfer->served[0].store, store.get());
  }
  EXPECT_EQ(limits().running_for(kPeerNode), 1u);
  finish_all();
  EXPECT_EQ(transfer->finished.load(), 1);
  EXPECT_EQ(limits().dropped(), 0u);
}

TEST_F(BlobFetchTest, RequestsArrivingAfterTheStoreWentAwayAreSkipped) {
  refs.delivery.blob_transfer->install(transfer);
  store.reset();
  fetch(kPeerNode, {request({0}, 32)});
  // settle gives any wrongly spawned holder the chance to run before the counts are checked.
  EXPECT_TRUE(qel::test::settle(m.rt));
  EXPECT_EQ(transfer->started.load(), 0);
  EXPECT_EQ(limits().running(), 0u);
}

TEST_F(BlobFetchTest, HoldersAreBoundedPerPeerAndPerNode) {
  refs.delivery.blob_transfer->install(transfer);
  // The third request from the same peer exceeds the per-peer bound of 2 and is dropped.
  fetch(kPeerNode, {request({0}, 32), request({0}, 32), request({0}, 32)});
  EXPECT_EQ(limits().running_for(kPeerNode), 2u);
  EXPECT_EQ(limits().dropped(), 1u);
  // The node has one slot left of 3, so the other peer's second request is the second drop.
  fetch(kOtherPeer, {request({0}, 32), request({0}, 32)});
  EXPECT_EQ(limits().running_for(kOtherPeer), 1u);  // the node's third and last slot
  EXPECT_EQ(limits().running(), 3u);
  EXPECT_EQ(limits().dropped(), 2u);
  ASSERT_TRUE(qel::test::wait_until([&] { return transfer->started.load() == 3; }));

  finish_all();
  EXPECT_EQ(transfer->finished.load(), 3);
  // Finished holders gave their slots back, so the other peer can run 2 again with no new drop.
  fetch(kOtherPeer, {request({0}, 32), request({0}, 32)});
  EXPECT_EQ(limits().running_for(kOtherPeer), 2u);
  EXPECT_EQ(limits().dropped(), 2u);
  finish_all();
}

TEST_F(BlobFetchTest, AnAbortedHolderGivesItsSlotBack) {
  refs.delivery.blob_transfer->install(transfer);
  fetch(kPeerNode, {request({0}, 32)});
  ASSERT_TRUE(qel::test::wait_until([&] { return transfer->started.load() == 1; }));
  // Shutdown aborts the parked coroutine; its slot still comes back although it never finished.
  m.rt.shutdown();  // aborts the parked holder
  EXPECT_EQ(limits().running(), 0u);
  EXPECT_EQ(transfer->finished.load(), 0);
}

}  // namespace
}  // namespace qel::mesh
