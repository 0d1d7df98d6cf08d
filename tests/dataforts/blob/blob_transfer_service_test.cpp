// Blob transfer between real nodes on loopback: the holder serves from its blob store, the
// requester reassembles and checks the hash; and what the requester's table accepts from whom.
#include "src/adapter/qel/dataforts/blob/blob_transfer_service.hpp"

#include "src/adapter/qel/dataforts/blob/transfer_header.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/support/mesh_kit.hpp"
#include "tests/support/temp_dir.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/crypto/blake3.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace qel::dataforts {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using test::LinkDirection;
using test::LinkVerdict;

// A fixed stream id for the tests that drive the requester's pending table by hand.
constexpr uint64_t kStream = (uint64_t{1} << 61) | 0x4242;

// Deterministic bytes: the i >> 9 term shifts the 256-byte cycle every 512 bytes, and pattern(n)
// is a prefix of pattern(m) whenever n < m.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return out;
}

wire::SharedBytes shared(std::span<const uint8_t> bytes) { return wire::SharedBytes::copy_of(bytes); }

struct Side {
  std::shared_ptr<redex::Redex> redex;
  std::shared_ptr<MeshBlobAdapter> adapter;
  std::shared_ptr<BlobTransferService> service;
};

struct BlobTransferBetweenNodes : ::testing::Test {
  test::MeshKit kit{2};
  test::TempDir dir;
  std::vector<Side> sides;

  void SetUp() override {
    kit.connect(0, 1);
    kit.start_all();
    for (size_t i = 0; i < 2; ++i) {
      Side s;
      // Node 0 is the holder, with a persistent store under the temp dir; node 1 is the requester
      // and keeps its store in memory.
      s.redex = std::make_shared<redex::Redex>(kit.id(i), nullptr, redex::StorageEnv::system(), kit.clock());
      const bool persistent = i == 0;
      if (persistent) s.redex->with_persistent_dir(dir.path());
      s.adapter = std::make_shared<MeshBlobAdapter>(
          MeshBlobSettings{"mesh", std::nullopt, std::nullopt, persistent, 16}, s.redex, kit.clock());
      s.service = std::make_shared<BlobTransferService>(kit.node_ptr(i), s.adapter);
      s.service->install();
      sides.push_back(std::move(s));
    }
  }

  BlobHash put_on_holder(std::span<const uint8_t> bytes) {
    // Stores the bytes on node 0 and returns the hash the adapter reports for them.
    auto h = kit.rt().block_on(
        [&]() -> asio::awaitable<Result<BlobHash, BlobError>> { co_return sides[0].adapter->put_blob(bytes); }());
    EXPECT_TRUE(h.ok());
    return *h;
  }

  // Node 1 fetches `hash` from node 0, the clock advanced in `step`s until the fetch ends.
  BlobTransferService::Outcome fetch(const BlobHash& hash, Nanos step = 5ms, int max_steps = 4000) {
    // The result and the done flag are shared with the spawned task, which runs on the runtime
    // while this thread steps the manual clock. The fetch's own 120 s limit is well past what the
    // tests wait.
    auto out = std::make_shared<std::optional<BlobTransferService::Outcome>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto service = sides[1].service;
    const uint64_t holder = kit.id(0);
    auto task = kit.rt().spawn([](auto service, uint64_t holder, BlobHash hash, auto out,
                                  auto done) -> asio::awaitable<void> {
      *out = co_await service->fetch(holder, hash, 120s);
      done->store(true);
    }(service, holder, hash, out, done));
    EXPECT_TRUE(kit.advance_until([&] { return done->load(); }, step, max_steps));
    // If the steps run out before the task finishes, the fetch reports a backend error with this
    // text.
    if (!out->has_value()) return BlobError::backend("test: fetch did not end");
    return std::move(**out);
  }

  size_t entries_under(const std::string& path) {
    size_t n = 0;
    // Counts files and directories at every depth, so a test can show that a failed fetch leaves
    // the holder's store unchanged.
    for (auto it = std::filesystem::recursive_directory_iterator(path); it != std::filesystem::end(it); ++it) ++n;
    return n;
  }
};

TEST_F(BlobTransferBetweenNodes, APersistentMebibyteArrivesWithItsHashChecked) {
  // A 1 MiB blob is served from node 0's persistent store; the requester compares the size and the
  // bytes, and no transfer stays pending.
  const std::vector<uint8_t> blob = pattern(1 << 20);
  const BlobHash hash = put_on_holder(blob);
  auto got = fetch(hash);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), blob.size());
  EXPECT_TRUE(std::equal(blob.begin(), blob.end(), got->span().begin()));
  EXPECT_EQ(sides[1].service->pending(), 0u);
  // Both ends close the stream once the transfer is over.
  const auto holds_transfer_stream = [&](size_t node, size_t peer) {
    // A stream counts as a transfer stream by its id alone, and a node with no session to the peer
    // holds none.
    const auto entry = kit.node(node).tables()->sessions.table->get(kit.id(peer));
    return entry && entry->session->streams().any_stream([](const wire::StreamEntry& e) {
      return mesh::is_blob_transfer_stream(e.id());
    });
  };
  EXPECT_TRUE(kit.advance_until([&] { return !holds_transfer_stream(1, 0); }, 5ms));
  EXPECT_TRUE(kit.advance_until([&] { return !holds_transfer_stream(0, 1); }, 5ms));
}

TEST_F(BlobTransferBetweenNodes, TheSameUnderTenPercentLossAtTheLink) {
  auto counts = std::make_shared<std::array<std::atomic<uint64_t>, 2>>();
  kit.link(0, 1).proxy->set_hook([counts](LinkDirection d, std::span<const uint8_t>) {
    // Each direction keeps its own counter and drops its packets 5, 15, 25 and so on, one in ten.
    const uint64_t n = (*counts)[d == LinkDirection::AtoB ? 0 : 1].fetch_add(1);
    return n % 10 == 5 ? LinkVerdict::drop() : LinkVerdict::pass();
  });
  const std::vector<uint8_t> blob = pattern(1 << 20);
  const BlobHash hash = put_on_holder(blob);
  // Larger clock steps, and more of them, leave room for retransmits.
  auto got = fetch(hash, 20ms, 6000);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), blob.size());
  EXPECT_TRUE(std::equal(blob.begin(), blob.end(), got->span().begin()));
  // More than 100 packets from a to b show the blob actually crossed the hooked link.
  EXPECT_GT((*counts)[0].load(), 100u) << "the blob crossed the lossy link";
}

TEST_F(BlobTransferBetweenNodes, AnUnknownHashIsNotFoundAndCreatesNothingOnTheHolder) {
  const size_t before = entries_under(dir.path());
  // A hash that no stored blob has. The error names the holder's NotFound, no file or directory is
  // created, and no file is left open on the holder.
  BlobHash unknown{};
  unknown.fill(0xAB);
  auto got = fetch(unknown);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, BlobError::Kind::NotFound);
  EXPECT_EQ(got.error().text(), "blob not found: transfer: holder NotFound");
  EXPECT_EQ(entries_under(dir.path()), before);
  EXPECT_EQ(sides[0].redex->open_files(), 0u);
}

TEST_F(BlobTransferBetweenNodes, TheHolderAnswersNotFoundForACorruptBlob) {
  const std::vector<uint8_t> blob = pattern(5000);
  const BlobHash hash = wire::blake3(blob);
  // The blob's channel holds other bytes than the ones its name hashes.
  kit.rt().block_on([&]() -> asio::awaitable<void> {
    // Writes the first 4999 bytes of the blob under the hash of all 5000, so the stored bytes
    // cannot match their name.
    auto file = sides[0].adapter->open_blob_chunk_file(hash);
    EXPECT_TRUE(file.ok());
    const wire::SharedBytes other = shared(pattern(4999));
    EXPECT_TRUE((*file)->append_persistent_batch(0, std::span<const wire::SharedBytes>(&other, 1)).ok());
    co_return;
  }());
  auto got = fetch(hash);
  // The holder answers NotFound rather than sending bytes that would fail the hash check.
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, BlobError::Kind::NotFound);
}

TEST_F(BlobTransferBetweenNodes, AFetchFromANodeWithoutASessionFailsAtOnce) {
  // 0xDEAD has no session with node 1, so the fetch fails with a backend error without the clock
  // moving, and nothing is left pending.
  auto got = kit.rt().block_on(sides[1].service->fetch(0xDEAD, BlobHash{}, 1s));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, BlobError::Kind::Backend);
  EXPECT_EQ(sides[1].service->pending(), 0u);
}

// What a lost request or a silent holder does to a fetch. Node 1 (the link's side b) asks node 0.
struct FetchAgainstASilentHolder : BlobTransferBetweenNodes {
  static uint16_t subprotocol_of(std::span<const uint8_t> datagram) {
    // Reads the subprotocol field of the packet header; a datagram shorter than the header yields
    // 0.
    return datagram.size() < wire::kHeaderLen ? 0 : wire::packet_field::subprotocol.load(datagram.data());
  }
};

TEST_F(FetchAgainstASilentHolder, ALostRequestIsSentAgainAndTheBlobArrives) {
  const std::vector<uint8_t> blob = pattern(20'000);
  const BlobHash hash = put_on_holder(blob);
  auto requests = std::make_shared<std::atomic<uint64_t>>(0);
  kit.link(0, 1).proxy->set_hook([requests](LinkDirection d, std::span<const uint8_t> bytes) {
    // Only fetch requests from node 1 to node 0 are counted, and the first two of them are
    // dropped.
    if (d != LinkDirection::BtoA || subprotocol_of(bytes) != mesh::kBlobFetchSubprotocol) return LinkVerdict::pass();
    return requests->fetch_add(1) < 2 ? LinkVerdict::drop() : LinkVerdict::pass();
  });
  const MonoTime start = kit.clock().now();
  auto got = fetch(hash, 100ms, 200);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(std::equal(blob.begin(), blob.end(), got->span().begin()));
  EXPECT_EQ(requests->load(), 3u) << "two requests lost, the third answered";
  // Each lost request is resent only after kFetchAnswerWait passes without an answer, so two
  // losses take at least twice that.
  EXPECT_GE(kit.clock().now() - start, 2 * kFetchAnswerWait);
}

TEST_F(FetchAgainstASilentHolder, AHolderThatNeverAnswersFailsTheFetchAfterItsResends) {
  const BlobHash hash = put_on_holder(pattern(20'000));
  auto requests = std::make_shared<std::atomic<uint64_t>>(0);
  kit.link(0, 1).proxy->set_hook([requests](LinkDirection d, std::span<const uint8_t> bytes) {
    if (d == LinkDirection::BtoA && subprotocol_of(bytes) == mesh::kBlobFetchSubprotocol) requests->fetch_add(1);
    // Everything from node 1 to node 0 is dropped, so every request and resend is lost, and the
    // fetch gives up after kFetchRequestResends + 1 requests.
    return d == LinkDirection::BtoA ? LinkVerdict::drop() : LinkVerdict::pass();
  });
  const MonoTime start = kit.clock().now();
  auto got = fetch(hash, 100ms, 200);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), BlobError::backend(fmt::format("transfer: holder did not answer ({} requests)",
                                                        kFetchRequestResends + 1)));
  EXPECT_EQ(requests->load(), kFetchRequestResends + 1);
  EXPECT_LT(kit.clock().now() - start, 30s) << "well before the caller's own limit";
  EXPECT_EQ(sides[1].service->pending(), 0u);
}

// The holder goes silent after the header and the first chunks: the transfer fails once nothing
// has come for the stall limit, and its bytes are freed.
TEST_F(FetchAgainstASilentHolder, AHolderThatStopsSendingFailsAsStalled) {
  const BlobHash hash = put_on_holder(pattern(1 << 20));
  auto data = std::make_shared<std::atomic<uint64_t>>(0);
  // After five data packets nothing more of the holder's reaches the requester (not even the
  // reset its stream ends with).
  kit.link(0, 1).proxy->set_hook([data](LinkDirection d, std::span<const uint8_t> bytes) {
    if (d != LinkDirection::AtoB) return LinkVerdict::pass();
    // Once five data packets have passed, every later packet from node 0 is dropped; before that,
    // packets of other subprotocols still pass uncounted.
    if (data->load() >= 5) return LinkVerdict::drop();
    if (subprotocol_of(bytes) == mesh::kEventDataSubprotocol) data->fetch_add(1);
    return LinkVerdict::pass();
  });
  const MonoTime start = kit.clock().now();
  auto got = fetch(hash, 100ms, 400);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, BlobError::Kind::Backend);
  EXPECT_TRUE(got.error().text().starts_with("blob backend error: transfer: holder stalled: no data for "))
      << got.error().text();
  // The failure comes no earlier than the stall limit after the start, and within 4 s of it, the
  // 100 ms steps included.
  EXPECT_GE(kit.clock().now() - start, kFetchStallLimit);
  EXPECT_LT(kit.clock().now() - start, kFetchStallLimit + 4s);
  EXPECT_EQ(sides[1].service->pending(), 0u);
}

// The requester's table: only the holder a transfer was asked of moves it.
struct PendingTransfers : BlobTransferBetweenNodes {
  // A peer id that the transfer was not asked of.
  static constexpr uint64_t kThird = 0x7777'0000'0000'0003ull;
  BlobTransferService& service() { return *sides[1].service; }
};

TEST_F(PendingTransfers, AThirdNodesChunksAndResetsOnTheSameStreamIdAreIgnored) {
  const std::vector<uint8_t> blob = pattern(9000);
  const BlobHash hash = wire::blake3(blob);
  const uint64_t holder = kit.id(0);
  // expect registers a transfer for the holder, stream and hash and hands back its receiver; a
  // second registration for the same peer and stream is refused.
  auto rx = service().expect(holder, kStream, hash);
  ASSERT_TRUE(rx);
  EXPECT_FALSE(service().expect(holder, kStream, hash)) << "one transfer per (peer, stream)";

  const auto header = TransferHeader::found(blob.size()).encode();
  const std::vector<wire::SharedBytes> forged = {shared(header), shared(pattern(9000))};
  // Chunks and a reset from kThird on the same stream id touch neither the transfer nor its
  // receiver.
  service().on_transfer_chunk(kThird, kStream, 0, forged);
  service().finish_transfer(kThird, kStream, "transfer: holder reset stream (retransmit exhausted)");
  EXPECT_EQ(service().pending(), 1u);
  EXPECT_EQ(rx->try_recv().error().kind, runtime::oneshot::RecvError::Kind::Empty);

  // The header goes with the first 8000 bytes in chunk 0, and the last 1000 bytes follow in chunk
  // 1.
  const std::vector<wire::SharedBytes> first = {shared(header), shared(std::span(blob).first(8000))};
  const std::vector<wire::SharedBytes> second = {shared(std::span(blob).subspan(8000))};
  // Chunk 1 arrives before chunk 0, and the transfer still completes once both are in.
  service().on_transfer_chunk(holder, kStream, 1, second);
  service().on_transfer_chunk(holder, kStream, 0, first);
  auto got = rx->try_recv();
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->ok()) << got->error().text();
  EXPECT_EQ((*got)->size(), blob.size());
  EXPECT_EQ(service().pending(), 0u);
  // Later packets for the finished transfer find nothing.
  service().on_transfer_chunk(holder, kStream, 2, second);
  EXPECT_EQ(service().pending(), 0u);
}

TEST_F(PendingTransfers, TheHoldersResetEndsTheTransfer) {
  const uint64_t holder = kit.id(0);
  auto rx = service().expect(holder, kStream, BlobHash{});
  ASSERT_TRUE(rx);
  // A reset from the holder itself completes the receiver with a backend error carrying the
  // reset's text, and clears the entry.
  service().finish_transfer(holder, kStream, "transfer: holder reset stream (retransmit exhausted)");
  auto got = rx->try_recv();
  ASSERT_TRUE(got.ok());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error(), BlobError::backend("transfer: holder reset stream (retransmit exhausted)"));
  EXPECT_EQ(service().pending(), 0u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::dataforts
