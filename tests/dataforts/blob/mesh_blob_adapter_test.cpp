/*
 * Tests the mesh blob adapter. Each put runs inside a manually clocked runtime, so a test decides
 * when time moves. The fixture shares one Redex and one adapter named "local", whose last setting
 * of 4 bounds the chunk-file cache, as the cache test shows. `put` and `on_runtime` drive a call
 * to completion through `block_on` and hand its result back. The tests check listing by hex prefix
 * and age, hash-checked reads, the cache, the counters, the transfer size cap, `holds_blob` across
 * handles, and the text of every error kind.
 */
#include "src/adapter/qel/dataforts/blob/mesh_blob_adapter.hpp"

#include "src/adapter/qel/dataforts/blob/transfer_assembly.hpp"

#include "tests/support/runtime_support.hpp"
#include "tests/support/temp_dir.hpp"
#include "wire/src/crypto/blake3.hpp"
#include "wire/src/hex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace qel::dataforts {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;

// Copies each character of `text` into one byte, with no terminator, so "blob 39" gives 7 bytes.
std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct BlobStore : ::testing::Test {
  test::ManualRuntime rt;
  std::shared_ptr<redex::Redex> redex = std::make_shared<redex::Redex>(1, nullptr, redex::StorageEnv::system(), rt.clock);
  // The first optional is what the counters report as DiskCapacity, and the trailing flag turns
  // overflow on (see the capped adapter in the counters test); both are left unset here.
  MeshBlobAdapter adapter{MeshBlobSettings{"local", std::nullopt, std::nullopt, false, 4}, redex, rt.clock};

  BlobHash put(std::string_view text) {
    // The put runs inside a coroutine so it executes on the runtime thread; `block_on` returns
    // only once that coroutine has finished.
    auto h = rt.rt.block_on([&]() -> asio::awaitable<Result<BlobHash, BlobError>> { co_return adapter.put_blob(bytes_of(text)); }());
    EXPECT_TRUE(h.ok());
    return *h;
  }
  template <typename F>
  auto on_runtime(F f) {
    // The coroutine's return type is whatever `f` returns, so the result of any adapter call comes
    // back unchanged.
    return rt.rt.block_on([&]() -> asio::awaitable<decltype(f())> { co_return f(); }());
  }
};

TEST_F(BlobStore, ListFiltersByHexPrefixNewestFirstAndCuts) {
  std::vector<BlobHash> hashes;
  // Advancing the clock one second before each put gives every blob a distinct, later time, so
  // newest-first order is hashes[39], then hashes[38].
  for (int i = 0; i < 40; ++i) {
    rt.clock.advance(1s);
    hashes.push_back(put("blob " + std::to_string(i)));
  }
  const auto count_with = [&](auto pred) {
    return static_cast<size_t>(std::count_if(hashes.begin(), hashes.end(), pred));
  };
  struct Case {
    const char* what;
    std::optional<std::string> prefix;
    size_t expected;
  };
  const BlobHash& h0 = hashes[0];
  // `ab` is the first hash byte as two hex digits. `abc` adds the high nibble of the second byte,
  // making three digits, which checks that a prefix may end mid-byte.
  const std::string ab = wire::hex_encode(std::span<const uint8_t>(h0.data(), 1));
  const std::string abc = wire::hex_encode(std::span<const uint8_t>(h0.data(), 1)) + wire::hex_encode(std::span<const uint8_t>(h0.data() + 1, 1)).substr(0, 1);
  std::string upper = ab;
  // Upper-casing the prefix checks that matching ignores the case of hex digits.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Expected counts are computed from the actual hashes, since several of the 40 may share a first
  // byte. A prefix longer than 64 digits, or one that is not hex, matches nothing instead of
  // failing.
  const Case cases[] = {
      {"no prefix", std::nullopt, 40},
      {"empty prefix", "", 40},
      {"one byte, upper case", upper, count_with([&](const BlobHash& h) { return h[0] == h0[0]; })},
      {"a byte and a half", abc,
       count_with([&](const BlobHash& h) { return h[0] == h0[0] && (h[1] >> 4) == (h0[1] >> 4); })},
      {"all 64 digits", wire::hex_encode(h0), 1},
      {"not hex", "xyz", 0},
      {"65 digits", wire::hex_encode(h0) + "0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A limit of 0 means no cut: the "no prefix" case returns all 40.
    const auto rows = adapter.list({c.prefix, 0});
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), c.expected);
  }

  const auto newest = adapter.list({std::nullopt, 2});
  ASSERT_EQ(newest->size(), 2u);
  EXPECT_EQ((*newest)[0].hash, wire::hex_encode(hashes[39]));
  EXPECT_EQ((*newest)[1].hash, wire::hex_encode(hashes[38]));
  EXPECT_EQ((*newest)[0].adapter, "local");
  // Size is 7 because the newest blob is "blob 39". A local adapter reports no replica figures.
  EXPECT_EQ((*newest)[0].size, 7u);
  EXPECT_FALSE((*newest)[0].replicas_observed.has_value());
  EXPECT_FALSE((*newest)[0].replicas_target.has_value());
}

TEST_F(BlobStore, ReadLocalBlobServesTheFirstEventWithItsHashChecked) {
  const BlobHash stored = put("the blob's bytes");
  const auto read = on_runtime([&] { return adapter.read_local_blob(stored); });
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(std::string(read->span().begin(), read->span().end()), "the blob's bytes");
  // Only one open happened: `put` opened the channel, and the read found it still cached.
  EXPECT_EQ(adapter.redex_opens(), 1u);  // the read found the file in the cache

  // A later event in the channel is not part of the blob.
  auto file = on_runtime([&] { return adapter.open_blob_chunk_file(stored); });
  const wire::SharedBytes extra = wire::SharedBytes::copy_of(bytes_of("more"));
  // This event is appended at sequence 1, after the blob's own event at 0. The read still returns
  // just the 16 bytes of "the blob's bytes".
  ASSERT_TRUE((*file)->append_persistent_batch(1, std::span<const wire::SharedBytes>(&extra, 1)).ok());
  EXPECT_EQ(on_runtime([&] { return adapter.read_local_blob(stored); })->size(), 16u);

  // Nothing stored under the name.
  const BlobHash missing = wire::blake3(bytes_of("never stored"));
  const auto none = on_runtime([&] { return adapter.read_local_blob(missing); });
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "blob not found: mesh://" + wire::hex_encode(missing));

  // Bytes stored under the wrong name.
  const BlobHash wrong = wire::blake3(bytes_of("another name"));
  auto other = on_runtime([&] { return adapter.open_blob_chunk_file(wrong); });
  const wire::SharedBytes liar = wire::SharedBytes::copy_of(bytes_of("not what the name says"));
  // These bytes are written as the first event under a name that is the hash of different text.
  // The read hashes what it finds and reports both the expected hash and the hash it got.
  ASSERT_TRUE((*other)->append_persistent_batch(0, std::span<const wire::SharedBytes>(&liar, 1)).ok());
  const auto mismatch = on_runtime([&] { return adapter.read_local_blob(wrong); });
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), BlobError::hash_mismatch(wrong, wire::blake3(liar.span())));
  EXPECT_EQ(mismatch.error().text(), "blob hash mismatch (expected " + wire::hex_encode(wrong) + ", got " +
                                         wire::hex_encode(wire::blake3(liar.span())) + ")");
}

TEST_F(BlobStore, ChunkFilesAreCachedAndNamedByHash) {
  const BlobHash h = wire::blake3(bytes_of("x"));
  // The channel name is "dataforts/blob/" followed by the hash in 64 lowercase hex digits.
  EXPECT_EQ(blob_channel_name(h).view(), "dataforts/blob/" + wire::hex_encode(h));
  auto first = on_runtime([&] { return adapter.open_blob_chunk_file(h); });
  auto second = on_runtime([&] { return adapter.open_blob_chunk_file(h); });
  // Both opens return the same file pointer, and the Redex is opened only once.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(adapter.redex_opens(), 1u);
  // The cache holds 4: after four other blobs the first is opened again (the same open file).
  for (int i = 0; i < 4; ++i) (void)on_runtime([&] { return adapter.open_blob_chunk_file(wire::blake3(bytes_of(std::to_string(i)))); });
  auto again = on_runtime([&] { return adapter.open_blob_chunk_file(h); });
  EXPECT_EQ(adapter.redex_opens(), 6u);
  EXPECT_EQ(again->get(), first->get());
}

// New bytes count as stored once, a read back as fetched once; a missing or mislabelled blob counts
// nothing. Nothing here sweeps, pushes or overflows, so those counters stay 0.
TEST_F(BlobStore, CountersCountWhatIsStoredAndServed) {
  using C = BlobCounter;
  // Counters form an array indexed by the enum's position.
  const auto at = [](const BlobAdapterCounters& c, C which) { return c[static_cast<size_t>(which)]; };
  EXPECT_EQ(adapter.counters(), BlobAdapterCounters{});
  const BlobHash first = put("first blob");
  rt.clock.advance(std::chrono::seconds(5));
  put("second blob");
  put("first blob");  // already held: not stored again
  ASSERT_TRUE(on_runtime([&] { return adapter.read_local_blob(first); }).ok());
  ASSERT_FALSE(on_runtime([&] { return adapter.read_local_blob(wire::blake3(bytes_of("never stored"))); }).ok());

  const BlobAdapterCounters c = adapter.counters();
  EXPECT_EQ(at(c, C::BlobsStored), 2u);
  EXPECT_EQ(at(c, C::BlobsFetched), 1u);
  // 21 = "first blob" (10) + "second blob" (11); the repeated put of "first blob" adds nothing.
  EXPECT_EQ(at(c, C::BytesStored), 21u);
  EXPECT_EQ(at(c, C::DiskUsed), 21u);
  EXPECT_EQ(at(c, C::DiskCapacity), 0u);  // no heap capacity set
  // The last change is the second put, made after the 5 s advance. Reads move neither the clock
  // nor this stamp.
  EXPECT_EQ(at(c, C::ChangedAtMs), unix_nanos(rt.clock.wall()) / 1'000'000);
  // This loop relies on the enum order: every counter from GcSwept up to ChangedAtMs is zero,
  // except the two disk gauges.
  for (size_t i = static_cast<size_t>(C::GcSwept); i < static_cast<size_t>(C::ChangedAtMs); ++i) {
    if (i == static_cast<size_t>(C::DiskUsed) || i == static_cast<size_t>(C::DiskCapacity)) continue;
    EXPECT_EQ(c[i], 0u) << i;
  }
  EXPECT_FALSE(adapter.overflow_enabled());

  // Capacity 4096 is reported as DiskCapacity, and the trailing true turns overflow on.
  MeshBlobAdapter capped{MeshBlobSettings{"capped", uint64_t{4096}, std::nullopt, false, 4, true}, redex, rt.clock};
  EXPECT_EQ(at(capped.counters(), C::DiskCapacity), 4096u);
  EXPECT_TRUE(capped.overflow_enabled());
}

// A blob larger than a transfer carries could never be fetched by a peer: refused before its
// channel is opened or anything written; the cap itself is stored.
TEST_F(BlobStore, APutLargerThanATransferCarriesIsRefusedBeforeAnythingIsWritten) {
  // kMaxTransferLen + 1 = 16777217 bytes, one more than a transfer carries.
  const std::vector<uint8_t> over(kMaxTransferLen + 1, 0x5A);
  auto refused = on_runtime([&] { return adapter.put_blob(over); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            BlobError::backend("mesh blob: put of 16777217 bytes refused: a blob is at most 16777216 bytes (16 MiB), "
                               "the most a transfer between nodes carries"));
  // No open, no file and no listed row show that the check comes before the channel is touched.
  EXPECT_EQ(adapter.redex_opens(), 0u);
  EXPECT_EQ(redex->open_files(), 0u);
  EXPECT_TRUE(adapter.list(BlobListFilter{}).value().empty());
  EXPECT_EQ(adapter.counters()[static_cast<std::size_t>(BlobCounter::BytesStored)], 0u);

  // Exactly kMaxTransferLen bytes is accepted and listed.
  const std::vector<uint8_t> at_cap(kMaxTransferLen, 0x5A);
  auto stored = on_runtime([&] { return adapter.put_blob(at_cap); });
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  EXPECT_EQ(adapter.list(BlobListFilter{}).value().size(), 1u);
}

TEST(BlobHeld, AskingOpensAndCreatesNothingAndSeesBlobsOnDiskFromAnEarlierHandle) {
  test::ManualRuntime rt;
  test::TempDir dir;
  // Each adapter reads and writes the same temporary directory, so a later handle sees files
  // written by an earlier one.
  const auto adapter_over = [&](std::shared_ptr<redex::Redex> r) {
    r->with_persistent_dir(dir.path());
    return std::make_shared<MeshBlobAdapter>(MeshBlobSettings{"disk", std::nullopt, std::nullopt, true, 4}, r, rt.clock);
  };
  // The first adapter and its Redex live only inside this lambda, so the later check reads from
  // disk, not from a live handle.
  const BlobHash stored = [&] {
    auto first = adapter_over(std::make_shared<redex::Redex>(1, nullptr, redex::StorageEnv::system(), rt.clock));
    auto h = rt.rt.block_on([&]() -> asio::awaitable<Result<BlobHash, BlobError>> { co_return first->put_blob(bytes_of("kept")); }());
    EXPECT_TRUE(first->holds_blob(*h));
    return *h;
  }();
  auto redex = std::make_shared<redex::Redex>(1, nullptr, redex::StorageEnv::system(), rt.clock);
  auto later = adapter_over(redex);
  // A fresh Redex has opened no files, yet `holds_blob` finds the stored blob.
  EXPECT_TRUE(later->holds_blob(stored));
  const BlobHash unknown = wire::blake3(bytes_of("never stored"));
  EXPECT_FALSE(later->holds_blob(unknown));
  EXPECT_EQ(redex->open_files(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + std::string(blob_channel_name(unknown).view())));
}

TEST(BlobErrorText, EveryVariant) {
  BlobHash a{};
  a[0] = 0xab;
  BlobError too_short{BlobError::Kind::ChunkTooShort};
  too_short.expected = a;
  too_short.start = 4;
  too_short.end = 9;
  too_short.returned = 2;
  BlobError version{BlobError::Kind::RefVersion};
  version.version = 3;
  // The hash prints as 64 hex digits (ab followed by 62 zeros), and the requested range prints
  // half-open as [start, end).
  EXPECT_EQ(too_short.text(), "blob chunk ab" + std::string(62, '0') + " too short: requested bytes [4, 9); backend returned 2 bytes");
  EXPECT_EQ(version.text(), "blob ref version 3 not supported");
  EXPECT_EQ((BlobError{BlobError::Kind::AdapterNotRegistered, "cold"}).text(), "blob adapter \"cold\" not registered");
  EXPECT_EQ((BlobError{BlobError::Kind::Cancelled}).text(), "blob fetch cancelled");
  EXPECT_EQ((BlobError{BlobError::Kind::AdapterNotConfigured}).text(),
            "blob adapter not configured: channel's RedexFileConfig has no blob_adapter_id");
  EXPECT_EQ(BlobError::backend("x").text(), "blob backend error: x");
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::dataforts
