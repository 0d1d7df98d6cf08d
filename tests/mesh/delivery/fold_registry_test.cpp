/*
 * Checks the fold registry. It decodes a varint kind prefix at the start of each record,
 * dispatches the whole record to the one handler registered for that kind, and returns its own
 * errors when the kind is missing or has no handler. RecordingHandler keeps every record and
 * sender under its mutex and gives back a fixed answer. Fixture registers kinds 1, 3 and 4, so
 * kinds 2 and 0xFFFF stay unregistered. Further tests check that registration refuses a duplicate
 * kind, that stats come in kind order, and that dispatch still works when called from inside a
 * handler.
 */
#include "src/adapter/qel/mesh/delivery/fold_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using fold::FoldError;
using fold::FoldOutcome;
using fold::FoldResult;
using fold::FoldStats;

// A handler that records what it was given and answers with a fixed result.
class RecordingHandler final : public fold::FoldHandler {
 public:
  RecordingHandler(uint16_t kind, FoldResult answer) : kind_(kind), answer_(std::move(answer)) {}

  uint16_t kind() const override { return kind_; }
  // Handling takes the lock so records and senders stay in step, and on_handle runs while the lock
  // is held, so a dispatch from inside it must reach a different handler than this one.
  FoldResult handle(std::span<const uint8_t> record, const identity::EntityId& sender) override {
    std::lock_guard lock(mu);
    records.emplace_back(record.begin(), record.end());
    senders.push_back(sender);
    if (on_handle) on_handle();
    return answer_;
  }
  FoldStats stats() const override {
    FoldStats s;
    s.name = "fold:test:";
    s.kind = kind_;
    // inserted = kind * 10 lets a stats row be matched to its handler: kind 4 reports 40.
    s.inserted = kind_ * 10u;
    return s;
  }

  std::mutex mu;
  std::vector<std::vector<uint8_t>> records;
  std::vector<identity::EntityId> senders;
  std::function<void()> on_handle;

 private:
  uint16_t kind_;
  FoldResult answer_;
};

// Results compared and shown as text: "ok:inserted", "err:9:no fold handler for kind 2".
std::string describe(const FoldResult& r) {
  if (r) return "ok:" + std::string(fold::outcome_name(*r));
  return "err:" + std::to_string(r.error().code()) + ":" + r.error().text();
}

identity::EntityId sender() {
  std::array<uint8_t, 32> b{};
  b.fill(0x42);
  return identity::EntityId(b);
}

struct Fixture {
  // Registers kinds 1, 3 and 4, answering Inserted, Rejected and a BadSignature error; each
  // registration must succeed because the registry starts empty.
  Fixture() {
    EXPECT_TRUE(registry.register_handler(cap));
    EXPECT_TRUE(registry.register_handler(res));
    EXPECT_TRUE(registry.register_handler(island));
  }
  std::shared_ptr<RecordingHandler> cap = std::make_shared<RecordingHandler>(1, FoldResult(FoldOutcome::Inserted));
  std::shared_ptr<RecordingHandler> res = std::make_shared<RecordingHandler>(3, FoldResult(FoldOutcome::Rejected));
  std::shared_ptr<RecordingHandler> island =
      std::make_shared<RecordingHandler>(4, FoldResult(Err{FoldError{.kind = FoldError::Kind::BadSignature}}));
  FoldRegistry registry;
};

TEST(FoldKindPrefix, DecodesOneToThreeByteVarints) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<uint16_t> kind;
  };
  // Each byte carries 7 bits, low group first, and its top bit says another byte follows; at most
  // three bytes and 16 bits. {0xFF, 0xFF, 0x03} is 0x7F + (0x7F << 7) + (3 << 14) = 0xFFFF, while
  // 0x04 as the third byte would make 0x10000.
  const Case cases[] = {
      {{}, std::nullopt},
      {{0x00}, 0},
      {{0x7F, 0xAA}, 0x7F},
      {{0x81}, std::nullopt},           // ends inside the prefix
      {{0x81, 0x00}, 1},                // redundant continuation byte
      {{0x80, 0x01}, 0x80},
      {{0xFF, 0x7F}, 0x3FFF},
      {{0xFF, 0xFF}, std::nullopt},
      {{0xFF, 0xFF, 0x03}, 0xFFFF},
      {{0x80, 0x80, 0x01}, 0x4000},
      {{0xFF, 0xFF, 0x04}, std::nullopt},  // would exceed 16 bits
      {{0x80, 0x80, 0x80, 0x00}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_fold_kind(c.bytes), c.kind) << "record of " << c.bytes.size() << " bytes";
  }
}

TEST(FoldRegistry, DispatchesByKindWithTheRegistrysOwnErrors) {
  Fixture f;
  struct Case {
    std::vector<uint8_t> record;
    FoldResult want;
  };
  // A prefix that fails to decode gives missing_kind, and a decoded kind with no handler gives
  // unknown(kind); a registered handler's answer, error included, comes back unchanged.
  const std::vector<Case> cases = {
      {{}, FoldResult(Err{FoldError::missing_kind()})},
      {{0x81}, FoldResult(Err{FoldError::missing_kind()})},
      {{0xFF, 0xFF, 0x04}, FoldResult(Err{FoldError::missing_kind()})},
      {{0xFF, 0xFF, 0x03}, FoldResult(Err{FoldError::unknown(0xFFFF)})},
      {{0x02, 0x10}, FoldResult(Err{FoldError::unknown(2)})},
      {{0x01, 0x10, 0x20}, FoldResult(FoldOutcome::Inserted)},
      {{0x81, 0x00}, FoldResult(FoldOutcome::Inserted)},
      {{0x03}, FoldResult(FoldOutcome::Rejected)},
      {{0x04, 0x99}, FoldResult(Err{FoldError{.kind = FoldError::Kind::BadSignature}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(f.registry.dispatch(c.record, sender())), describe(c.want)) << "record of " << c.record.size() << " bytes";
  }
  EXPECT_EQ(FoldError::missing_kind().code(), 8);
  EXPECT_EQ(FoldError::unknown(2).code(), 9);
  EXPECT_EQ(FoldError::unknown(2).text(), "no fold handler for kind 2");

  // The kind-1 handler saw both of its records whole, prefix included, with the sender.
  ASSERT_EQ(f.cap->records.size(), 2u);
  EXPECT_EQ(f.cap->records[0], (std::vector<uint8_t>{0x01, 0x10, 0x20}));
  EXPECT_EQ(f.cap->records[1], (std::vector<uint8_t>{0x81, 0x00}));
  EXPECT_EQ(f.cap->senders[1], sender());
  EXPECT_EQ(f.res->records.size(), 1u);
  EXPECT_EQ(f.island->records.size(), 1u);
}

TEST(FoldRegistry, OneHandlerPerKind) {
  Fixture f;
  // The second kind-1 handler is refused and the first stays, so dispatch still answers inserted,
  // not replaced.
  EXPECT_FALSE(f.registry.register_handler(std::make_shared<RecordingHandler>(1, FoldResult(FoldOutcome::Replaced))));
  EXPECT_EQ(f.registry.size(), 3u);
  EXPECT_EQ(describe(f.registry.dispatch(std::vector<uint8_t>{0x01}, sender())), "ok:inserted");
}

TEST(FoldRegistry, StatsCollectsEveryHandlerInKindOrder) {
  FoldRegistry empty;
  // An empty registry gives no rows; with handlers, the rows come in ascending kind: 1, 3, 4.
  EXPECT_TRUE(empty.stats().empty());

  Fixture f;
  const auto rows = f.registry.stats();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].kind, 1);
  EXPECT_EQ(rows[1].kind, 3);
  EXPECT_EQ(rows[2].kind, 4);
  EXPECT_EQ(rows[2].inserted, 40u);
}

TEST(FoldRegistry, AHandlerMayDispatchInTurn) {
  Fixture f;
  FoldResult inner = FoldResult(Err{FoldError::missing_kind()});
  // Record 0x03 goes to the kind-3 handler, whose on_handle dispatches 0x01 to kind 1 from inside;
  // the outer call still returns its own answer.
  f.res->on_handle = [&] { inner = f.registry.dispatch(std::vector<uint8_t>{0x01}, sender()); };
  EXPECT_EQ(describe(f.registry.dispatch(std::vector<uint8_t>{0x03}, sender())), "ok:rejected");
  EXPECT_EQ(describe(inner), "ok:inserted");
}

}  // namespace
}  // namespace qel::mesh
