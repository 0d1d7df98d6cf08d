// The BLOBS poll: the index replaced each pass, the 5000-row cap, and the error memory that reports
// a failing adapter once per distinct error and its recovery once; and start-up's poll, which runs
// only when the console holds a blob adapter.

#include "drox/src/app.hpp"
#include "drox/src/blobs_poll.hpp"
#include "drox/src/process.hpp"
#include "src/adapter/qel/redex/redex.hpp"
#include "src/runtime/coroutine_frames.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/cell_text.hpp"
#include "tests/support/runtime_support.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace qel::drox {
inline namespace QEL_TEST_LOCAL {

using Listing = Result<std::vector<BlobRow>, dataforts::BlobError>;

// Returns its scripted listings in order, or an empty list once the script runs out, and checks
// that the poll always asks for every blob with the 5000-row limit.
class ScriptedLister final : public BlobLister {
 public:
  explicit ScriptedLister(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  asio::awaitable<Listing> list(std::optional<std::string> prefix, size_t limit) override {
    EXPECT_FALSE(prefix);
    EXPECT_EQ(limit, 5000u);
    Listing next = script.empty() ? Listing(std::vector<BlobRow>{}) : std::move(script.front());
    if (!script.empty()) script.pop_front();
    co_return next;
  }
  std::deque<Listing> script;

 private:
  std::string name_;
};

std::vector<BlobRow> rows(size_t n, const std::string& adapter) {
  std::vector<BlobRow> out(n);
  for (auto& r : out) r.adapter = adapter;
  return out;
}

Listing fail(std::string text) { return Listing(Err{dataforts::BlobError::backend(std::move(text))}); }

// Adapters are registered as a then b, and that order is the row order in the index, as the cap
// test shows.
struct Poll {
  runtime::Runtime rt{runtime::RuntimeOptions{.workers = 1}};
  std::shared_ptr<StatusChannel> status = std::make_shared<StatusChannel>();
  std::shared_ptr<BlobIndex> index = std::make_shared<BlobIndex>();
  std::shared_ptr<ScriptedLister> a = std::make_shared<ScriptedLister>("a");
  std::shared_ptr<ScriptedLister> b = std::make_shared<ScriptedLister>("b");
  BlobsPoll poll{status, {a, b}, index};

  // One pass; the status text it left, if any.
  std::optional<std::string> pass() {
    // Runs one whole pass to completion and then takes the newest status it left, or none.
    rt.block_on(poll.poll_once());
    return status->take_newest();
  }
};

// Three failures with the same text give one report and two silent passes; the first success
// reports the recovery, and the next success is silent.
TEST(BlobsPoll, TheSameErrorIsReportedOnceAndTheRecoveryOnce) {
  Poll p;
  for (int i = 0; i < 3; ++i) p.a->script.push_back(fail("disk gone"));
  p.a->script.push_back(Listing(rows(2, "a")));
  p.a->script.push_back(Listing(rows(2, "a")));
  EXPECT_EQ(p.pass(), "BLOBS poll: adapter a list error: blob backend error: disk gone");
  EXPECT_EQ(p.pass(), std::nullopt);
  EXPECT_EQ(p.pass(), std::nullopt);
  EXPECT_EQ(p.pass(), "BLOBS poll: adapter a recovered");
  EXPECT_EQ(p.pass(), std::nullopt);
}

TEST(BlobsPoll, AChangedErrorIsReportedAgain) {
  Poll p;
  p.a->script.push_back(fail("one"));
  p.a->script.push_back(fail("two"));
  EXPECT_EQ(p.pass(), "BLOBS poll: adapter a list error: blob backend error: one");
  EXPECT_EQ(p.pass(), "BLOBS poll: adapter a list error: blob backend error: two");
}

// When a fails, its earlier three rows are not kept: the index is rebuilt from the adapters that
// answered, here b's one row. With 4000 + 4000 rows, the cap keeps all of a's 4000 and then b's
// first 1000, so row 3999 is a's and row 4000 is b's.
TEST(BlobsPoll, AFailingAdapterStillLetsTheOthersReplaceTheIndexUpToTheCap) {
  Poll p;
  p.a->script.push_back(Listing(rows(3, "a")));
  p.b->script.push_back(Listing(rows(1, "b")));
  p.pass();
  EXPECT_EQ(p.index->copy().size(), 4u);

  p.a->script.push_back(fail("x"));
  p.b->script.push_back(Listing(rows(1, "b")));
  p.pass();
  const auto after = p.index->copy();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].adapter, "b");

  p.a->script.push_back(Listing(rows(4000, "a")));
  p.b->script.push_back(Listing(rows(4000, "b")));
  p.pass();
  const auto capped = p.index->copy();
  ASSERT_EQ(capped.size(), 5000u);
  EXPECT_EQ(capped[3999].adapter, "a");
  EXPECT_EQ(capped[4000].adapter, "b");
}

// Start-up spawns the poll only with a blob adapter; with one, the adapter's blobs reach the
// BLOBS tab.
TEST(BlobsPoll, StartUpPollsARegisteredAdapterIntoTheBlobsTab) {
  // With no blob adapter, spawn_blobs_poll returns nothing.
  test::ManualRuntime rt;
  AppParts parts;
  parts.state = std::make_shared<grivix::PublishedSnapshot>();
  parts.local_node_id = 0x77;
  parts.proc_root = "/nonexistent-proc";
  EXPECT_FALSE(spawn_blobs_poll(rt.rt, parts)) << "no adapter, no poll";

  auto redex = std::make_shared<redex::Redex>(1, nullptr, redex::StorageEnv::system(), rt.clock);
  auto adapter = std::make_shared<dataforts::MeshBlobAdapter>(
      dataforts::MeshBlobSettings{"blobs-a", std::nullopt, std::nullopt, false, 4}, redex, rt.clock);
  const std::string_view text = "a blob the operator stored";
  // Stores one blob through the mesh adapter so that the poll has a row to list.
  const auto put = rt.rt.block_on([&]() -> asio::awaitable<Result<dataforts::BlobHash, dataforts::BlobError>> {
    co_return adapter->put_blob(std::vector<uint8_t>(text.begin(), text.end()));
  }());
  ASSERT_TRUE(put.ok());
  parts.blob_adapters = {adapter};
  auto poll = spawn_blobs_poll(rt.rt, parts);
  ASSERT_TRUE(poll);
  ASSERT_TRUE(test::settle(rt.rt));  // the first pass runs at once

  // The App shares the parts, and so the poll's index; it is built only after the first pass has
  // settled.
  App app(parts, MonoTime{});
  app.tab = Tab::Blobs;
  widgets::Buffer buf(widgets::Rect{0, 0, 200, 50});
  app.render(buf);
  EXPECT_TRUE(test::find_anywhere(buf, "BLOBS    1/1 chunks"));
  EXPECT_TRUE(test::find_anywhere(buf, "blobs-a"));
  // The poll is aborted before the runtime and parts go out of scope.
  poll->abort();
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::drox
