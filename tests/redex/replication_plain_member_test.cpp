// Replication between this node and a member built to the plain forms alone, over two real nodes
// on loopback, both ways: whoever leads, the other ends with its events, and nothing this node
// sends is a type or a reason such a member could not read.
#include "src/adapter/qel/behavior/local_capability_set.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/redex/replication_codec.hpp"
#include "src/adapter/qel/redex/replication_service.hpp"
#include "tests/redex/redex_fixture.hpp"
#include "tests/redex/replication_hub.hpp"
#include "tests/support/mesh_kit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using R = ReplicationRole;

// A member that speaks only the plain replication forms, as a node built to them alone would: it
// reads heartbeats (34), plain requests (32), responses (33) and refusals with reasons 1 to 4
// (35); a checked request (36) or a response part (37) is a type it ignores, and a refusal with
// another reason one it drops as malformed (both counted). It sends what such a node sends:
// heartbeats, plain requests of 262,144 bytes while it follows a leader that is ahead, and,
// leading, each answer as one message holding the whole batch the request's budget allows (a
// batch no message carries fails to send, counted). The test says whether it leads; it elects
// nobody.
class PlainMember final : public mesh::ReplicationHandler {
 public:
  // Holds the node weakly: the node's handler slot holds the member.
  PlainMember(std::weak_ptr<mesh::MeshNode> node, std::shared_ptr<RedexFile> file, uint64_t other, bool leads)
      : node_(std::move(node)), file_(std::move(file)), other_(other), leads_(leads) {}

  void handle(const mesh::ReplicationChannelId&, const mesh::ReplicationMessage& m) override {
    std::lock_guard lock(mu_);
    inbox_.push_back(m.event);
  }

  // One heartbeat period: what arrived, then its own sends.
  asio::awaitable<void> period() {
    std::vector<wire::SharedBytes> inbox;
    {
      std::lock_guard lock(mu_);
      inbox.swap(inbox_);
    }
    for (const auto& event : inbox) co_await receive(event.span());
    (void)co_await send(encode_heartbeat({channel_, file_->next_seq(), 0, static_cast<uint8_t>(leads_ ? 0 : 1)}));
    if (!leads_ && other_next_ > file_->next_seq()) {
      pending_ = ++next_id_;
      (void)co_await send(encode_sync_request({channel_, file_->next_seq(), *pending_, 262'144, 0, false}));
    }
  }

  size_t ignored = 0;    // events of a type it has no form for
  size_t malformed = 0;  // refusals with a reason it has no form for
  size_t applied = 0;
  size_t answered = 0;
  size_t unsendable = 0;  // answers larger than one message
  size_t throttled = 0;   // `Throttled` refusals received

 private:
  asio::awaitable<void> receive(std::span<const uint8_t> event) {
    switch (event[2]) {
      case 34:
        if (const auto hb = parse_heartbeat(event)) other_next_ = hb->next_seq;
        break;
      case 32:
        if (const auto request = parse_sync_request(event); request && leads_) co_await answer(*request);
        break;
      case 33:
        if (auto response = parse_sync_response(event); response && response->request_id == pending_) {
          pending_.reset();
          if (file_->apply_sync_response(channel_, *response).kind == ApplyOutcome::Kind::Applied) ++applied;
        }
        break;
      case 35:
        if (event.size() > 43 && (event[43] < 1 || event[43] > 4)) ++malformed;
        if (event.size() > 43 && event[43] == 3) ++throttled;
        break;
      default:
        ++ignored;
    }
  }

  asio::awaitable<void> answer(SyncRequest request) {
    SyncAnswer a = file_->read_sync_range(request, channel_);
    ++answered;
    if (auto* response = std::get_if<SyncResponse>(&a)) {
      response->request_id = request.request_id;
      if (!co_await send(encode_sync_response(*response))) ++unsendable;
    } else {
      co_await send(encode_sync_refusal(std::get<SyncRefusal>(a)));
    }
  }

  asio::awaitable<bool> send(std::vector<uint8_t> frame) {
    const auto node = node_.lock();
    if (!node) co_return false;
    co_return (co_await node->send_subprotocol(other_, mesh::kReplicationSubprotocol, frame)).ok();
  }

  std::weak_ptr<mesh::MeshNode> node_;
  std::shared_ptr<RedexFile> file_;
  const wire::ChannelId channel_ = wire::channel_id_for("events/replicated");
  const uint64_t other_;
  const bool leads_;
  uint64_t other_next_ = 0;
  uint64_t next_id_ = 0;
  std::optional<uint64_t> pending_;
  std::mutex mu_;
  std::vector<wire::SharedBytes> inbox_;
};

// Node 0 of this build; node 1 announces without the checked-replication tag and runs a plain
// member.
struct WithAPlainMember : ::testing::Test {
  test::MeshKit kit{2, test::MeshKitOptions{.configure = [](size_t i, mesh::MeshNodeConfig& c) {
                                              if (i == 1) c.use_checked_sync = false;
                                            }}};
  std::shared_ptr<RedexFile> ours = RedexFile::create_memory(test::channel_name("events/replicated"), {}, kit.clock());
  std::shared_ptr<RedexFile> theirs =
      RedexFile::create_memory(test::channel_name("events/replicated"), {}, kit.clock());
  std::shared_ptr<ReplicationService> service;
  std::shared_ptr<ReplicationChannel> channel;
  std::shared_ptr<PlainMember> plain;

  void SetUp() override {
    kit.start_all();
    kit.handshake(0, 1);
    ASSERT_TRUE(kit.advance_until([&] { return kit.node(0).tables()->liveness.peers->get(kit.id(1)).has_value(); }, 1s));
    // What node 1 announces reaches node 0: no checked replication.
    kit.rt().block_on([&]() -> asio::awaitable<void> {
      (void)co_await kit.node(1).announce_capabilities(wire::Duration::from_secs(300));
    }());
    ASSERT_TRUE(kit.advance_until([&] { return mesh_peer_speaks_checked(kit.node(0), kit.id(1)) == false; }, 1s, 20));
  }

  void open(bool plain_leads) {
    plain = std::make_shared<PlainMember>(kit.node_ptr(1), theirs, kit.id(0), plain_leads);
    kit.node(1).tables()->delivery.replication->install(plain);
    service = std::make_shared<ReplicationService>(kit.node_ptr(0), nullptr);
    service->install();
    ReplicationConfig config;
    config.placement = PlacementStrategy::pinned_to({kit.id(0), kit.id(1)});
    config.heartbeat_ms = 1000;
    config.replication_budget_fraction = 1.0f;
    kit.rt().block_on([&]() -> asio::awaitable<void> {
      channel = service->open(ours, config);
      co_return;
    }());
    ASSERT_EQ(kit.rt().block_on(channel->start()).kind, StepResult::Kind::Transitioned);
  }

  // Heartbeat periods of both members until `done` holds, at most `periods`.
  bool run_periods(const std::function<bool()>& done, int periods) {
    for (int p = 0; p < periods; ++p) {
      if (done()) return true;
      kit.rt().block_on(plain->period());
      (void)kit.advance_until(done, 1s, 1);
    }
    return done();
  }

  void TearDown() override {
    if (!channel) return;
    channel->shutdown();
    test::wait_until([&] { return channel->task().is_finished(); });
  }
};

void append_hundred_bytes(RedexFile& file, size_t count) {
  std::vector<wire::SharedBytes> batch;
  for (size_t i = 0; i < count; ++i) batch.push_back(test::payload(std::string(100, static_cast<char>('a' + i % 26))));
  ASSERT_TRUE(file.append_persistent_batch(file.next_seq(), batch).ok());
}

TEST_F(WithAPlainMember, ANodeOfThePlainFormsAnnouncesNeitherReplicationTag) {
  const auto tags = kit.node(0).tables()->delivery.peer_tags->load();
  ASSERT_TRUE(tags);
  EXPECT_FALSE(tags->announces(kit.id(1), behavior::kCheckedSyncFeatureTag));
  EXPECT_FALSE(tags->announces(kit.id(1), behavior::kReplicationStreamFeatureTag));
  EXPECT_TRUE(tags->announces(kit.id(1), behavior::kMigrationStreamFeatureTag));  // it did announce
}

TEST_F(WithAPlainMember, ThisNodeLeadsAndThePlainMemberFollows) {
  append_hundred_bytes(*ours, 500);  // about seven messages' worth
  open(false);
  ASSERT_TRUE(run_periods([&] { return theirs->next_seq() == 500; }, 60)) << theirs->next_seq();
  EXPECT_EQ(channel->role(), R::Leader);
  EXPECT_TRUE(test::same_events(*ours, *theirs));
  EXPECT_GE(plain->applied, 7u);
  EXPECT_EQ(plain->ignored, 0u);
  EXPECT_EQ(plain->malformed, 0u);

  // And it goes on.
  append_hundred_bytes(*ours, 20);
  ASSERT_TRUE(run_periods([&] { return theirs->next_seq() == 520; }, 10));
  EXPECT_TRUE(test::same_events(*ours, *theirs));
  EXPECT_EQ(plain->ignored + plain->malformed, 0u);
}

TEST_F(WithAPlainMember, ThePlainMemberLeadsAndThisNodeFollows) {
  append_hundred_bytes(*theirs, 500);
  open(true);
  ASSERT_TRUE(run_periods([&] { return ours->next_seq() == 500; }, 60)) << ours->next_seq();
  EXPECT_EQ(channel->role(), R::Follower);
  EXPECT_EQ(channel->runtime()->leader(), kit.id(1));
  EXPECT_TRUE(test::same_events(*ours, *theirs));
  EXPECT_GE(plain->answered, 7u);
  // This node asked only in the plain form, and never counted itself agreed (the logs were not
  // compared).
  EXPECT_EQ(plain->ignored, 0u);
  EXPECT_FALSE(channel->runtime()->agreed_leader().has_value());

  append_hundred_bytes(*theirs, 20);
  ASSERT_TRUE(run_periods([&] { return ours->next_seq() == 520; }, 10));
  EXPECT_TRUE(test::same_events(*ours, *theirs));
  EXPECT_EQ(plain->ignored, 0u);

  // The largest event one message carries comes too.
  ASSERT_TRUE(theirs->append_persistent_batch(520, test::payloads({std::string(8029, 'm')})).ok());
  ASSERT_TRUE(run_periods([&] { return ours->next_seq() == 521; }, 10));
  EXPECT_TRUE(test::same_events(*ours, *theirs));
  EXPECT_EQ(plain->unsendable, 0u);
}

// An event no single message carries does not reach a member of the plain forms: this leader
// refuses it `Throttled` and counts why, and sends no parts the member could not read. Nothing is
// lost: the leader keeps it and what follows, the member everything before it, asking again.
TEST_F(WithAPlainMember, AnEventLargerThanOneMessageDoesNotReachAPlainFollowerAndTheLeaderCountsWhy) {
  append_hundred_bytes(*ours, 10);
  ASSERT_TRUE(ours->append_persistent_batch(10, test::payloads({std::string(100'000, 'L')})).ok());
  append_hundred_bytes(*ours, 5);
  open(false);
  ASSERT_TRUE(run_periods([&] { return theirs->next_seq() == 10 && plain->throttled >= 3; }, 30))
      << theirs->next_seq() << " " << plain->throttled;
  EXPECT_EQ(channel->role(), R::Leader);
  EXPECT_EQ(test::forked_sequences(*ours, *theirs), 0u);
  EXPECT_EQ(ours->next_seq(), 16u);
  EXPECT_EQ(ours->read_range(10, 11).at(0).payload.size(), 100'000u);
  EXPECT_GE(channel->runtime()->stats()->get(ReplicationStats::TooLargeForOneMessage), plain->throttled);
  EXPECT_EQ(service->transport().counters().responses_in_parts.load(), 0u);
  EXPECT_EQ(plain->ignored, 0u);
  EXPECT_EQ(plain->malformed, 0u);
  EXPECT_EQ(theirs->next_seq(), 10u);
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::redex
