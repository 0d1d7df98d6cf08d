// Replication between real nodes on loopback: the replication service of each node is its inbound
// handler, its runtimes send through the node, and the nodes find their leader on their own.
#include "src/adapter/qel/behavior/local_capability_set.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/redex/node_capabilities.hpp"
#include "src/adapter/qel/redex/replication_service.hpp"
#include "tests/redex/redex_fixture.hpp"
#include "tests/redex/replication_hub.hpp"
#include "tests/support/mesh_kit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

using namespace std::chrono_literals;
using R = ReplicationRole;

struct ReplicationOverTheMesh : ::testing::Test {
  test::MeshKit kit{3};
  std::vector<std::shared_ptr<ReplicationService>> services;
  std::vector<std::shared_ptr<RedexFile>> files;
  std::vector<std::shared_ptr<ReplicationChannel>> channels;

  void SetUp() override {
    kit.start_all();
    kit.handshake(0, 1);
    kit.handshake(0, 2);
    kit.handshake(1, 2);
    // Replication sends only to peers whose heartbeats the node has heard.
    ASSERT_TRUE(kit.advance_until(
        [&] {
          for (size_t i = 0; i < 3; ++i) {
            for (size_t j = 0; j < 3; ++j) {
              if (i != j && !kit.node(i).tables()->liveness.peers->get(kit.id(j))) return false;
            }
          }
          return true;
        },
        1s));
  }

  void open_all(ReplicationConfig config) {
    for (size_t i = 0; i < 3; ++i) {
      files.push_back(RedexFile::create_memory(test::channel_name("events/replicated"), {}, kit.clock()));
      services.push_back(nullptr);
      channels.push_back(nullptr);
      open_on(i, config);
    }
  }

  // Node i's replication of files[i], started (its service is node i's inbound handler). By default
  // the coordinator announces through the node's signed announcements, which carry the
  // checked-replication tag to the other nodes.
  void open_on(size_t i, ReplicationConfig config, std::shared_ptr<CapabilityAnnouncer> announcer = nullptr) {
    if (!announcer) announcer = std::make_shared<NodeCapabilities>(kit.node_ptr(i));
    auto service = std::make_shared<ReplicationService>(kit.node_ptr(i), std::move(announcer));
    service->install();
    kit.rt().block_on([&]() -> asio::awaitable<void> {
      channels[i] = service->open(files[i], config);
      co_return;
    }());
    services[i] = std::move(service);
    ASSERT_EQ(kit.rt().block_on(channels[i]->start()).kind, StepResult::Kind::Transitioned);
  }

  // Node i dies at once (its channel task and its node go; its file stays, as a disk would).
  void kill(size_t i) {
    channels[i]->shutdown();
    test::wait_until([&] { return channels[i]->task().is_finished(); });
    kit.restart(i);
    // The others notice it gone (their sessions with it end) before it can come back.
    ASSERT_TRUE(kit.advance_until(
        [&] {
          for (size_t j = 0; j < kit.size(); ++j) {
            if (j == i) continue;
            const auto peer = kit.node(j).tables()->liveness.peers->get(kit.id(i));
            if (peer && peer->state != mesh::PeerState::Dead) return false;
          }
          return true;
        },
        1s, 120));
  }

  // Node i comes back: started, sessions with the live nodes `peers`, its replication reopened
  // over the file it had.
  void revive(size_t i, std::vector<size_t> peers) {
    kit.start(i);
    for (const size_t j : peers) kit.handshake(i, j);
    ASSERT_TRUE(kit.advance_until(
        [&] {
          for (const size_t j : peers) {
            if (!kit.node(i).tables()->liveness.peers->get(kit.id(j))) return false;
            if (!kit.node(j).tables()->liveness.peers->get(kit.id(i))) return false;
          }
          return true;
        },
        1s));
    open_on(i, config());
  }

  // The one live leader that every listed node follows, once there is one.
  std::optional<size_t> settled_leader(std::vector<size_t> live) {
    for (const size_t l : live) {
      if (channels[l]->role() != R::Leader) continue;
      bool all = true;
      for (const size_t f : live) {
        if (f != l && (channels[f]->role() != R::Follower || channels[f]->runtime()->leader() != kit.id(l))) all = false;
      }
      if (all) return l;
    }
    return std::nullopt;
  }

  // Cuts (or heals) every link between the two groups.
  void partition(std::vector<size_t> a, std::vector<size_t> b, bool cut) {
    for (const size_t x : a) {
      for (const size_t y : b) {
        kit.link(x, y).proxy->set_hook([cut](test::LinkDirection, std::span<const uint8_t>) {
          return cut ? test::LinkVerdict::drop() : test::LinkVerdict::pass();
        });
      }
    }
  }

  ReplicationConfig config() {
    ReplicationConfig c;
    c.placement = PlacementStrategy::pinned_to({kit.id(0), kit.id(1), kit.id(2)});
    c.heartbeat_ms = 1000;
    c.replication_budget_fraction = 1.0f;
    return c;
  }

  // Advances the clock one heartbeat period at a time until `done` holds, at most `periods` times;
  // each period only once the nodes have done what the last one set off.
  bool run_periods(const std::function<bool()>& done, int periods) { return kit.advance_until(done, 1s, periods); }

  void TearDown() override {
    for (auto& c : channels) c->shutdown();
    for (auto& c : channels) test::wait_until([&] { return c->task().is_finished(); });
  }
};

void append_mesh_events(RedexFile& file, size_t count, char tag = 0) {
  std::vector<wire::SharedBytes> batch;
  for (size_t i = 0; i < count; ++i) {
    std::string text(100, static_cast<char>('a' + i % 26));
    if (tag != 0) text[0] = tag;  // what this writer alone wrote
    batch.push_back(test::payload(text));
  }
  ASSERT_TRUE(file.append_persistent_batch(file.next_seq(), batch).ok());
}

// The replication invariant: at every sequence two files both hold, the same bytes. Returns the
// first disagreement found, or an empty text.
std::string first_disagreement(const std::vector<std::shared_ptr<RedexFile>>& files) {
  for (size_t a = 0; a < files.size(); ++a) {
    for (size_t b = a + 1; b < files.size(); ++b) {
      const uint64_t lo = std::max(files[a]->first_seq(), files[b]->first_seq());
      const uint64_t hi = std::min(files[a]->next_seq(), files[b]->next_seq());
      for (uint64_t seq = lo; seq < hi; ++seq) {
        if (files[a]->event_hash(seq) != files[b]->event_hash(seq)) {
          return fmt::format("files {} and {} differ at {}", a, b, seq);
        }
      }
    }
  }
  return {};
}

TEST_F(ReplicationOverTheMesh, FollowersCatchUpAndAFollowerTakesOverFromAKilledLeader) {
  open_all(config());
  append_mesh_events(*files[0], 10'000);

  ASSERT_TRUE(run_periods([&] { return files[1]->next_seq() == 10'000 && files[2]->next_seq() == 10'000; }, 400))
      << files[1]->next_seq() << " " << files[2]->next_seq();
  EXPECT_EQ(channels[0]->role(), R::Leader);
  EXPECT_EQ(channels[1]->role(), R::Follower);
  EXPECT_EQ(channels[2]->role(), R::Follower);
  const auto events = files[2]->read_range(9'990, 10'000);
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(test::text_of(events.back().payload), std::string(100, static_cast<char>('a' + 9'999 % 26)));
  // The position follows the apply, which reports after the file has the events.
  EXPECT_TRUE(test::wait_until([&] { return channels[1]->runtime()->coordinator()->causal_position() == 10'000u; }));
  EXPECT_GT(channels[0]->runtime()->stats()->get(ReplicationStats::BytesServed), 10'000u * 112);

  // The leader goes away; the survivors elect one of themselves and replicate again.
  channels[0]->shutdown();
  kit.node(0).shutdown();
  ASSERT_TRUE(run_periods(
      [&] {
        // Settled: one leads and the other follows it (not the dead node any more).
        for (const auto& [l, f] : {std::pair<size_t, size_t>{1, 2}, {2, 1}}) {
          if (channels[l]->role() == R::Leader && channels[f]->role() == R::Follower &&
              channels[f]->runtime()->leader() == kit.id(l)) {
            return true;
          }
        }
        return false;
      },
      60));
  const size_t leader = channels[1]->role() == R::Leader ? 1 : 2;
  const size_t follower = 3 - leader;
  EXPECT_EQ(kit.id(leader), std::min(kit.id(1), kit.id(2)));  // equal ends: the higher id stepped down
  append_mesh_events(*files[leader], 100);
  ASSERT_TRUE(run_periods([&] { return files[follower]->next_seq() == 10'100; }, 60));
}

// The old leader's unreplicated events and a new leader's history meet: the returning node moves
// its 300 events aside, counted and recorded with their range, and takes the new leader's.
TEST_F(ReplicationOverTheMesh, ALeaderKilledWithUnreplicatedEventsReturnsAndMovesThemAside) {
  open_all(config());
  append_mesh_events(*files[0], 100);
  ASSERT_TRUE(run_periods([&] { return files[1]->next_seq() == 100 && files[2]->next_seq() == 100; }, 60));
  ASSERT_EQ(channels[0]->role(), R::Leader);

  append_mesh_events(*files[0], 300, 'X');  // acknowledged locally, and the leader dies at once
  kill(0);
  ASSERT_TRUE(run_periods([&] { return settled_leader({1, 2}).has_value(); }, 60));
  const size_t leader = *settled_leader({1, 2});
  const size_t follower = 3 - leader;
  append_mesh_events(*files[leader], 150, 'N');
  ASSERT_TRUE(run_periods([&] { return files[follower]->next_seq() == 250; }, 60));

  revive(0, {1, 2});
  ASSERT_TRUE(run_periods(
      [&] { return files[0]->next_seq() == 250 && files[0]->event_hash(249) == files[leader]->event_hash(249); }, 60))
      << files[0]->next_seq();
  EXPECT_EQ(first_disagreement(files), "");
  EXPECT_EQ(channels[0]->role(), R::Follower);
  const auto& stats = *channels[0]->runtime()->stats();
  EXPECT_EQ(stats.get(ReplicationStats::SuffixesSetAside), 1u);
  EXPECT_EQ(stats.get(ReplicationStats::EventsSetAside), 300u);
  const auto log = channels[0]->runtime()->set_aside_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].first, 100u);
  EXPECT_EQ(log[0].end, 400u);
  EXPECT_EQ(log[0].leader, kit.id(leader));
  ASSERT_EQ(log[0].events.size(), 300u);
  EXPECT_EQ(test::text_of(log[0].events.front().payload)[0], 'X');
  // Nothing was moved aside on the nodes that held only the leader's history.
  EXPECT_EQ(channels[follower]->runtime()->stats()->get(ReplicationStats::SuffixesSetAside), 0u);

  // And the channel goes on from the one history.
  append_mesh_events(*files[leader], 10);
  ASSERT_TRUE(run_periods([&] { return files[0]->next_seq() == 260 && files[follower]->next_seq() == 260; }, 60));
  EXPECT_EQ(first_disagreement(files), "");
}

// `count` events from the file's end, every 10th (at sequences ending in 9) the same marker on
// every writer, the others 100 bytes that say who wrote them.
void append_marked(RedexFile& file, size_t count, char writer) {
  std::vector<wire::SharedBytes> batch;
  for (uint64_t seq = file.next_seq(); seq < file.next_seq() + count; ++seq) {
    batch.push_back(test::payload(seq % 10 == 9 ? std::string("marker") : fmt::format("{}-{:098}", writer, seq)));
  }
  ASSERT_TRUE(file.append_persistent_batch(file.next_seq(), batch).ok());
}

// Payloads repeat: an old leader returns with 300 events of its own over [100, 400) where the new
// leader wrote 300 others, both logs holding the same marker at 399, just before where it asks
// from. It still finds that the logs differ, sets [100, 400) aside whole and takes the leader's.
TEST_F(ReplicationOverTheMesh, AnOldLeaderWhoseLastEventIsTheLeadersMarkerStillSetsItsRangeAside) {
  open_all(config());
  append_marked(*files[0], 100, 's');
  ASSERT_TRUE(run_periods([&] { return files[1]->next_seq() == 100 && files[2]->next_seq() == 100; }, 60));
  ASSERT_EQ(channels[0]->role(), R::Leader);

  append_marked(*files[0], 300, 'X');  // acknowledged locally, and the leader dies at once
  kill(0);
  ASSERT_TRUE(run_periods([&] { return settled_leader({1, 2}).has_value(); }, 60));
  const size_t leader = *settled_leader({1, 2});
  const size_t follower = 3 - leader;
  append_marked(*files[leader], 300, 'N');
  ASSERT_TRUE(run_periods([&] { return files[follower]->next_seq() == 400; }, 60));
  ASSERT_EQ(files[0]->event_hash(399), files[leader]->event_hash(399));  // both end on the marker

  revive(0, {1, 2});
  ASSERT_TRUE(run_periods(
      [&] {
        return files[0]->next_seq() == 400 && channels[0]->runtime()->agreed_leader() == kit.id(leader) &&
               first_disagreement(files).empty();
      },
      60))
      << files[0]->next_seq() << " " << first_disagreement(files);
  EXPECT_EQ(test::forked_sequences(*files[0], *files[leader]), 0u);
  const auto log = channels[0]->runtime()->set_aside_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].first, 100u);
  EXPECT_EQ(log[0].end, 400u);
  ASSERT_EQ(log[0].events.size(), 300u);
  EXPECT_EQ(test::text_of(log[0].events.front().payload)[0], 'X');
  EXPECT_EQ(test::text_of(log[0].events.back().payload), "marker");
  EXPECT_EQ(channels[follower]->runtime()->stats()->get(ReplicationStats::SuffixesSetAside), 0u);
}

// A partition: the cut-off member leads on its own while the others go on; once healed, one
// leader remains and every replica holds its history.
TEST_F(ReplicationOverTheMesh, TwoLeadersOfAPartitionConvergeOnOneHistoryWhenItHeals) {
  open_all(config());
  append_mesh_events(*files[0], 50);
  ASSERT_TRUE(run_periods([&] { return files[1]->next_seq() == 50 && files[2]->next_seq() == 50; }, 60));
  ASSERT_EQ(channels[0]->role(), R::Leader);

  partition({1}, {0, 2}, true);
  ASSERT_TRUE(run_periods([&] { return channels[1]->role() == R::Leader; }, 30));
  append_mesh_events(*files[0], 20, 'A');  // the majority's leader: 70
  append_mesh_events(*files[1], 40, 'B');  // the lone leader: 90
  ASSERT_TRUE(run_periods([&] { return files[2]->next_seq() == 70; }, 30));

  partition({1}, {0, 2}, false);
  ASSERT_TRUE(run_periods(
      [&] {
        const auto l = settled_leader({0, 1, 2});
        return l && files[0]->next_seq() == files[*l]->next_seq() && files[1]->next_seq() == files[*l]->next_seq() &&
               files[2]->next_seq() == files[*l]->next_seq() && first_disagreement(files).empty();
      },
      120))
      << files[0]->next_seq() << " " << files[1]->next_seq() << " " << files[2]->next_seq();
  // The longer log won: node 1's 90 events; the majority's 20 were moved aside on both nodes.
  EXPECT_EQ(*settled_leader({0, 1, 2}), 1u);
  EXPECT_EQ(files[0]->next_seq(), 90u);
  for (const size_t i : {0, 2}) {
    EXPECT_EQ(channels[i]->runtime()->stats()->get(ReplicationStats::EventsSetAside), 20u) << i;
  }
  EXPECT_EQ(first_disagreement(files), "");
}

// A member that was away while the leader went on simply catches up: nothing to move aside.
TEST_F(ReplicationOverTheMesh, AReturningMemberThatIsBehindCatchesUp) {
  open_all(config());
  append_mesh_events(*files[0], 30);
  ASSERT_TRUE(run_periods([&] { return files[2]->next_seq() == 30 && files[1]->next_seq() == 30; }, 60));
  kill(2);
  append_mesh_events(*files[0], 500);
  ASSERT_TRUE(run_periods([&] { return files[1]->next_seq() == 530; }, 60));
  revive(2, {0, 1});
  ASSERT_TRUE(run_periods([&] { return files[2]->next_seq() == 530; }, 60)) << files[2]->next_seq();
  EXPECT_EQ(channels[2]->runtime()->stats()->get(ReplicationStats::SuffixesSetAside), 0u);
  EXPECT_EQ(channels[2]->runtime()->agreed_leader(), kit.id(0));
  EXPECT_EQ(first_disagreement(files), "");
}

// Every node announces itself and knows the others' announcements (the feature tags among them).
void announce_all(test::MeshKit& kit) {
  for (size_t i = 0; i < kit.size(); ++i) ASSERT_TRUE(kit.rt().block_on(kit.node(i).announce_capabilities(wire::Duration::from_secs(300))));
  ASSERT_TRUE(kit.advance_until(
      [&] {
        for (size_t i = 0; i < kit.size(); ++i) {
          const auto tags = kit.node(i).tables()->delivery.peer_tags->load();
          for (size_t j = 0; j < kit.size(); ++j) {
            if (i != j && !(tags && tags->announces(kit.id(j), behavior::kReplicationStreamFeatureTag))) return false;
          }
        }
        return true;
      },
      100ms, 100));
}

// What a node looks up of a peer that announces nothing.
struct AnnouncesNothing final : mesh::PeerTagLookup {
  behavior::TagSet tags_of(uint64_t) const override { return {}; }
};

// Events larger than one mesh frame travel as a run of parts and are joined on the follower:
// on the replication stream between nodes that announce it, as paced datagrams otherwise.
void large_events_replicate(ReplicationOverTheMesh& t, bool stream) {
  if (stream) {
    announce_all(t.kit);
  } else {
    t.kit.node(0).tables()->delivery.peer_tags->store(std::make_shared<AnnouncesNothing>());
  }
  t.open_all(t.config());
  EXPECT_TRUE(t.files[0]->replicated());
  std::vector<wire::SharedBytes> large;
  for (const size_t size : {8u * 1024, 60u * 1024, 100u, 200u * 1024, 515'062u, 1u << 20}) {
    std::string text(size, 'L');
    for (size_t k = 0; k < size; k += 997) text[k] = static_cast<char>('a' + k % 26);
    large.push_back(test::payload(text));
  }
  ASSERT_TRUE(t.files[0]->append_persistent_batch(0, large).ok());
  ASSERT_TRUE(t.run_periods([&] { return t.files[1]->next_seq() == 6 && t.files[2]->next_seq() == 6; }, 60))
      << t.files[1]->next_seq() << " " << t.files[2]->next_seq();
  EXPECT_EQ(first_disagreement(t.files), "");
  EXPECT_EQ(t.files[2]->read_range(5, 6).at(0).payload.size(), 1u << 20);
  const auto& sent = t.services[0]->transport().counters();
  EXPECT_GT(sent.responses_in_parts.load(), 0u);
  EXPECT_EQ(sent.parts_on_stream.load() > 0, stream);
  EXPECT_EQ(sent.parts_as_datagrams.load() > 0, !stream);
}

TEST_F(ReplicationOverTheMesh, EventsLargerThanAFrameReplicateOnTheStream) { large_events_replicate(*this, true); }

TEST_F(ReplicationOverTheMesh, EventsLargerThanAFrameReplicateAsDatagramsToAPeerWithoutTheStream) {
  large_events_replicate(*this, false);
}

TEST_F(ReplicationOverTheMesh, OneResponseInPartsOfAChannelAtATimeGoesToAPeer) {
  announce_all(kit);
  MeshReplicationTransport transport(kit.node_ptr(0));
  const wire::ChannelId chan = wire::channel_id_for("events/replicated");
  const wire::ChannelId other = wire::channel_id_for("events/other");
  // More than the stream's credit, to a peer cut off: it cannot all leave yet.
  const auto big = [](const wire::ChannelId& c) {
    return SyncResponse{{{0, test::payload(std::string(2u << 20, 'b'))}}, c, 0, 0, 1};
  };
  partition({0}, {1}, true);
  EXPECT_TRUE(kit.rt().block_on(transport.send_sync_response(kit.id(1), big(chan))).ok());
  EXPECT_TRUE(transport.sending_parts_to(kit.id(1), chan));
  const auto second = kit.rt().block_on(transport.send_sync_response(kit.id(1), big(chan)));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(),
            fmt::format("connection error: replication: a response to {:#x} is still on its way", kit.id(1)));
  // Another peer or another channel is not held up, nor is a response that fits one frame.
  EXPECT_TRUE(kit.rt().block_on(transport.send_sync_response(kit.id(2), big(chan))).ok());
  EXPECT_TRUE(kit.rt().block_on(transport.send_sync_response(kit.id(1), big(other))).ok());
  EXPECT_TRUE(kit.rt().block_on(transport.send_sync_response(kit.id(1), SyncResponse{{}, chan, 0, 0, 2})).ok());
  partition({0}, {1}, false);
  ASSERT_TRUE(kit.advance_until(
      [&] {
        return !transport.sending_parts_to(kit.id(1), chan) && !transport.sending_parts_to(kit.id(1), other) &&
               !transport.sending_parts_to(kit.id(2), chan);
      },
      100ms, 200));
  EXPECT_EQ(transport.counters().responses_in_parts.load(), 3u);
  EXPECT_EQ(transport.counters().parts_on_stream.load(), 3u * 261);  // 2,097,227 bytes in slices of 8,049
  EXPECT_EQ(transport.counters().parts_as_datagrams.load(), 0u);
  EXPECT_TRUE(kit.rt().block_on(transport.send_sync_response(kit.id(1), big(chan))).ok());
}

TEST_F(ReplicationOverTheMesh, TheCausalTagIsHeldInTheNodesCapabilitySet) {
  open_all(config());
  append_mesh_events(*files[0], 10);
  ASSERT_TRUE(run_periods([&] { return channels[0]->role() == R::Leader; }, 30));
  bool found = false;
  for (const auto& tag : services[0]->announcer()->current().tags) {
    found = found || tag.text().starts_with(fmt::format("causal:{:016x}:", kit.id(0)));
  }
  EXPECT_TRUE(found);
}

// The coordinator's tag goes out in the node's signed announcement and lands in the other node's
// capability index, under the announcing node.
TEST_F(ReplicationOverTheMesh, TheLeadersCausalTagReachesTheOtherNodesCapabilityIndex) {
  files.resize(3);
  services.resize(3);
  channels.resize(3);
  for (size_t i = 0; i < 3; ++i) {
    files[i] = RedexFile::create_memory(test::channel_name("events/replicated"), {}, kit.clock());
    open_on(i, config(), std::make_shared<NodeCapabilities>(kit.node_ptr(i)));
  }
  append_mesh_events(*files[0], 5);
  const std::string prefix = fmt::format("causal:{:016x}:", kit.id(0));
  const auto indexed_at = [&](size_t observer) {
    const auto stored = kit.node(observer).tables()->capabilities.index->stored({0, kit.id(0)});
    if (!stored) return false;
    return std::ranges::any_of(stored->entry.tags, [&](const std::string& t) { return t.starts_with(prefix); });
  };
  ASSERT_TRUE(run_periods([&] { return channels[0]->role() == R::Leader && indexed_at(1) && indexed_at(2); }, 60));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::redex

namespace qel::redex {
inline namespace QEL_TEST_LOCAL {

TEST(MeshReplicationTransport, RefusesAPeerItHasNotHeardAndReadsLatenciesFromTheLinkTable) {
  test::MeshKit kit(1);
  MeshReplicationTransport transport(kit.node_ptr(0));
  const wire::ChannelId chan = wire::channel_id_for("events/replicated");
  const auto sent = kit.rt().block_on(transport.send_heartbeat(0xab12, Heartbeat{chan, 1, 1, 0}));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text(), "connection error: replication: peer 0xab12 unknown");

  mesh::MeshNode& node = kit.node(0);
  EXPECT_EQ(mesh_peer_rtt(node, node.node_id()), Nanos::zero());
  EXPECT_FALSE(mesh_peer_rtt(node, 0xab12).has_value());
  auto& links = node.tables()->routes.state->links();
  links.upsert(mesh::NodeKey::from_node_id(node.node_id()), mesh::NodeKey::from_node_id(0xab12), 900);
  links.upsert(mesh::NodeKey::from_node_id(0xab12), mesh::NodeKey::from_node_id(0x77), 400);
  links.upsert(mesh::NodeKey::from_node_id(0x77), mesh::NodeKey::from_node_id(0x78), 5);
  EXPECT_EQ(mesh_peer_rtt(node, 0xab12), Nanos(std::chrono::microseconds(400)));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::redex
