// Whole migrations among three handlers (source, orchestrator, target) over an in-memory router:
// one chunk and three, with and without the identity sealed for the target; the daemon ends hosted
// on the target alone and the orchestrator's record is gone. Also the orchestrator's phases and
// progress, chunk-0 checks, authorization of TakeSnapshot, refusals of strangers with nothing
// changed, and the cap on local re-deliveries.
#include "src/adapter/qel/grivix/migration_handler.hpp"

#include "src/adapter/qel/identity/derivation.hpp"
#include "src/adapter/qel/identity/identity_envelope.hpp"
#include "tests/grivix/stateful_process.hpp"
#include "tests/support/test_keys.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qel::grivix {
inline namespace QEL_TEST_LOCAL {

using identity::EntityKeypair;
using lifecycle::MigrationError;
using lifecycle::MigrationFailureReason;
using lifecycle::MigrationMessage;
using lifecycle::MigrationPhase;
using lifecycle::OutboundMessage;
using Bytes = std::vector<uint8_t>;
using testing::StatefulProcess;

// Node ids for the in-memory mesh. kStranger is never the source, orchestrator or target of a
// record set up here, so a message from it shows what a node does with a peer outside the
// migration.
constexpr uint64_t kSource = 1;
constexpr uint64_t kOrchestrator = 2;
constexpr uint64_t kTarget = 3;
constexpr uint64_t kStranger = 9;

// Seals for the target's X25519 key and opens with it.
struct SealingTransport final : MigrationIdentityTransport {
  // Holds one X25519 keypair, the target's, for both jobs: the public key is what
  // target_public_key names for kTarget and the secret is what opens envelopes, so one instance is
  // shared by the source and the target of a flow.
  explicit SealingTransport(wire::X25519Keypair target) : target(target) {}
  // Rebuilds what the envelope was bound to: the 32-byte binding is the snapshot's head link as
  // store() writes it, and the origin is derived again from the snapshot's entity key. An open
  // that fails returns its error text; each success bumps opened_count.
  Result<std::optional<EntityKeypair>, std::string> unseal_snapshot(const DaemonSnapshot& s) override {
    std::array<uint8_t, 32> binding{};
    s.head_link.store(binding.data());
    auto opened = s.identity_envelope->open(binding, identity::derive_origin_hash(s.entity_key), target);
    if (!opened) return opened.error().text();
    ++opened_count;
    return std::optional<EntityKeypair>(std::move(*opened));
  }
  std::optional<std::array<uint8_t, 32>> target_public_key(uint64_t node) override {
    // Only kTarget has a key here; asking for any other node yields nullopt.
    if (node != kTarget) return std::nullopt;
    return target.public_key;
  }
  wire::X25519Keypair target;
  // Counts successful opens; the flow test expects one per sealed migration and none when the
  // identity travels in the clear.
  int opened_count = 0;
};

// The handler is built over this same registry, so daemons it removes or restores are seen through
// the registry pointer.
struct Node {
  std::shared_ptr<DaemonRegistry> registry;
  std::shared_ptr<MigrationHandler> handler;
};

// A synchronous router with no network and no threads: each send runs the whole cascade of answers
// before it returns. Every registry and handler shares the one ManualClock, so time moves only
// when a test advances it.
struct Mesh {
  ManualClock clock;
  std::map<uint64_t, Node> nodes;
  std::vector<std::pair<uint64_t, MigrationMessage>> trace;  // (receiver, message)

  // Forces local_node to the id, so callers pass configs without it. The returned reference points
  // into the std::map and stays valid as later nodes are added, since insertion moves no existing
  // element; adding an id twice replaces its node.
  Node& add(uint64_t id, MigrationHandlerConfig config) {
    config.local_node = id;
    auto registry = std::make_shared<DaemonRegistry>(clock);
    auto handler = std::make_shared<MigrationHandler>(registry, clock, std::move(config));
    return nodes[id] = Node{registry, handler};
  }
  // Delivers `bytes` from `from` to `to` and everything it leads to, in order.
  void send(uint64_t from, uint64_t to, Bytes bytes) {
    // FIFO queue of (sender, receiver, bytes): answers are delivered breadth first, in the order
    // they were produced, and the sender of each answer is the node that produced it, which is the
    // id the receiver's peer checks see.
    std::deque<std::tuple<uint64_t, uint64_t, Bytes>> queue;
    queue.emplace_back(from, to, std::move(bytes));
    while (!queue.empty()) {
      auto [f, t, b] = std::move(queue.front());
      queue.pop_front();
      // Every hop is decoded and traced with its receiver before delivery; value() is taken, so
      // every message put on the mesh must decode.
      trace.emplace_back(t, MigrationMessage::decode(b).value());
      // deliver() is given the sender's id and returns what the receiver sends next; each such
      // message leaves from t, the node that just received.
      for (OutboundMessage& m : nodes.at(t).handler->deliver(b, f)) queue.emplace_back(t, m.destination, std::move(m.bytes));
    }
  }
  // Counts traced messages of one wire type over all hops, so a chunk the orchestrator relays to
  // the target counts twice.
  std::size_t count(uint8_t type) const {
    std::size_t n = 0;
    for (const auto& [_, m] : trace) n += m.type() == type;
    return n;
  }
};

// Encodes a body for sending; value() is taken, so every body a test builds must encode.
Bytes encode(MigrationMessage::Body body) { return MigrationMessage{std::move(body)}.encode().value(); }

// Parameter: the daemon's state length and whether the identity travels sealed.
struct MigrationFlow : ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(MigrationFlow, TheDaemonEndsOnTheTargetAlone) {
  const auto [state_len, sealed] = GetParam();
  Mesh mesh;
  const EntityKeypair key = EntityKeypair::from_signing_key(testing::key_of(0x71));
  const uint64_t x = key.origin_hash();
  const auto target_x25519 = wire::X25519Keypair::from_secret(testing::key_of(0x72).seed());
  // One transport for both ends, so the envelope the source seals is the one the target opens.
  auto transport = std::make_shared<SealingTransport>(target_x25519);

  MigrationHandlerConfig source_config;
  source_config.authorized_orchestrators = {AuthorizedOrchestrators::Mode::Listed, {kOrchestrator}};
  // Sealing is set only in the sealed case; otherwise the target gets the identity from the
  // fallback key registered with its factory.
  if (sealed) source_config.identity_transport = transport;
  std::vector<uint64_t> cut_over;
  // Records each origin the source reports cut over; the flow must report x exactly once.
  source_config.on_cutover = [&](uint64_t o) { cut_over.push_back(o); };
  Node& source = mesh.add(kSource, source_config);
  Node& orchestrator = mesh.add(kOrchestrator, {});
  MigrationHandlerConfig target_config;
  if (sealed) target_config.identity_transport = transport;
  Node& target = mesh.add(kTarget, target_config);

  // The head link {x, 0, 12, 0x77} and sequence 12 given here must come out unchanged on the
  // target.
  ASSERT_TRUE(source.registry->register_host(std::make_shared<DaemonHost>(
      DaemonHost::Fields{key, std::make_unique<StatefulProcess>(state_len), {}, {x, 0, 12, 0x77}, 12})));
  std::optional<EntityKeypair> fallback;
  // Unsealed, the factory carries the key itself; sealed, it carries none and the identity has to
  // come from the envelope.
  if (!sealed) fallback = key;
  target.handler->target().table().register_factory(
      x, DaemonFactoryRegistration{[] { return std::make_unique<StatefulProcess>(0); }, fallback, kOrchestrator});
  orchestrator.handler->add_record(x, kSource, kTarget);

  // A single TakeSnapshot starts the whole migration; send() returns only when no message is left,
  // so everything checked below is the final state.
  mesh.send(kOrchestrator, kSource, encode(MigrationMessage::TakeSnapshot{x, kTarget}));

  // Ceiling division by 7000 after adding 94 to the state length: 100 gives (94 + 100 + 6999) /
  // 7000 = 1 chunk, and 19906 gives 20000 + 6999 = 26999, / 7000 = 3 chunks.
  const std::size_t chunks = (94 + state_len + 6999) / 7000;
  EXPECT_EQ(mesh.count(1), 2 * chunks);  // each chunk to the orchestrator, then on to the target
  EXPECT_FALSE(source.registry->get(x));
  const auto host = target.registry->get(x);
  ASSERT_TRUE(host);
  {
    const auto fields = host->lock();
    // The state must arrive whole and byte for byte, across chunk boundaries in the 19906-byte
    // cases.
    EXPECT_EQ(static_cast<StatefulProcess&>(*fields->process).state, Bytes(state_len, 0x5A));
    EXPECT_EQ(fields->head_link, (lifecycle::CausalLink{x, 0, 12, 0x77}));
    // Whether the identity came from the envelope or from the fallback key, the target must hold a
    // writable identity.
    EXPECT_FALSE(fields->identity.is_read_only());
  }
  EXPECT_EQ(transport->opened_count, sealed ? 1 : 0);
  // Nothing of the migration is left: no orchestrator record, no outgoing entry on the source, no
  // incoming entry on the target.
  EXPECT_FALSE(orchestrator.handler->record(x));
  EXPECT_FALSE(source.handler->source().table().get(x));
  EXPECT_FALSE(target.handler->target().table().incoming(x));
  EXPECT_EQ(target.handler->target().table().completed(x)->principal, kOrchestrator);
  EXPECT_EQ(cut_over, (std::vector<uint64_t>{x}));
  EXPECT_EQ(mesh.count(9), 1u);  // one ActivateAck
  EXPECT_EQ(mesh.count(6), 0u);  // no MigrationFailed
}

// 100 bytes travel in one chunk and 19906 in three, each with and without sealing.
INSTANTIATE_TEST_SUITE_P(SizesAndIdentity, MigrationFlow,
                         ::testing::Values(std::make_tuple(std::size_t{100}, false), std::make_tuple(std::size_t{100}, true),
                                           std::make_tuple(std::size_t{19906}, false),
                                           std::make_tuple(std::size_t{19906}, true)));

// node must stay declared after mesh: members initialise in declaration order and add() works on
// mesh.
struct Orchestrator : ::testing::Test {
  Mesh mesh;
  Node& node = mesh.add(kOrchestrator, {});
  EntityKeypair key = EntityKeypair::from_signing_key(testing::key_of(0x73));
  uint64_t x = key.origin_hash();
  MigrationHandler& h() { return *node.handler; }

  // A minimal snapshot of the fixture's daemon whose through_seq and head-link sequence both equal
  // `through`, so chunk 0 passes its checks only when the wire sequence matches.
  Bytes snapshot_bytes(uint64_t through) {
    DaemonSnapshot s;
    s.entity_key = key.entity_id();
    s.through_seq = through;
    s.head_link = {x, 0, through, 0};
    return s.encode().value();
  }
  // Sends chunk 0 of `total` from `from`. The defaults, sequence 5 and one chunk, fit
  // snapshot_bytes(5) sent whole.
  MigrationOutcome ready(uint64_t from, Bytes chunk, uint64_t seq = 5, uint32_t total = 1) {
    return h().handle_migration_message(encode(MigrationMessage::SnapshotReady{x, seq, 0, total, std::move(chunk)}), from);
  }
};

TEST_F(Orchestrator, PhasesAndProgressFollowTheAnswers) {
  h().add_record(x, kSource, kTarget);
  // With a record, a whole snapshot from the source is forwarded to the target, moves the record
  // to Transfer with progress 1 and stays staged with its through_seq.
  const auto forwarded = ready(kSource, snapshot_bytes(5)).value();
  EXPECT_EQ(forwarded.at(0).destination, kTarget);
  auto r = h().record(x);
  EXPECT_EQ(r->phase, MigrationPhase::Transfer);
  EXPECT_EQ(r->progress, 1);
  EXPECT_EQ(r->staged_snapshot->through_seq, 5u);

  struct Step {
    MigrationMessage::Body body;
    uint64_t from;
    MigrationPhase phase;
    uint8_t progress;
    uint64_t to;
    MigrationMessage answer;
  };
  const lifecycle::CausalLink head{x, 1, 9, 2};
  // Each step: the report, who sends it, the phase and progress it leads to, and where the answer
  // goes and what it is. Progress runs 1, 2, 4, 5: the replay report moves it by two.
  const std::vector<Step> steps = {
      {MigrationMessage::RestoreComplete{x, 5}, kTarget, MigrationPhase::Replay, 2, kTarget,
       MigrationMessage{MigrationMessage::BufferedEvents{x, {}}}},
      {MigrationMessage::ReplayComplete{x, 9, head}, kTarget, MigrationPhase::Cutover, 4, kSource,
       MigrationMessage{MigrationMessage::CutoverNotify{x, kTarget}}},
      {MigrationMessage::CleanupComplete{x}, kSource, MigrationPhase::Complete, 5, kTarget,
       MigrationMessage{MigrationMessage::ActivateTarget{x}}},
  };
  // Before each real report a stranger sends the same bytes; it must be refused, and `before` is
  // read after that refusal, so the inequality below shows the real report moved the record.
  for (const Step& s : steps) {
    // From anyone but the node the record expects: refused, nothing moves.
    const auto refused = h().handle_migration_message(encode(s.body), kStranger);
    EXPECT_EQ(refused.error().kind, MigrationError::Kind::WrongPeer);
    const auto before = h().record(x);
    const auto out = h().handle_migration_message(encode(s.body), s.from).value();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].destination, s.to);
    EXPECT_EQ(MigrationMessage::decode(out[0].bytes).value(), s.answer);
    r = h().record(x);
    EXPECT_NE(before->progress, r->progress);
    EXPECT_EQ(r->phase, s.phase);
    EXPECT_EQ(r->progress, s.progress);
  }
  // The head and sequence the target reported in ReplayComplete are kept on the record.
  EXPECT_EQ(r->target_head, head);
  EXPECT_EQ(r->target_head_sequence, 9u);
  // ActivateAck follows the same rule: from a stranger it is refused; from the target it ends the
  // migration and the record goes, so a repeat finds no daemon.
  EXPECT_EQ(h().handle_migration_message(encode(MigrationMessage::ActivateAck{x, 9}), kStranger).error().kind,
            MigrationError::Kind::WrongPeer);
  EXPECT_TRUE(h().handle_migration_message(encode(MigrationMessage::ActivateAck{x, 9}), kTarget));
  EXPECT_FALSE(h().record(x));
  EXPECT_EQ(h().handle_migration_message(encode(MigrationMessage::ActivateAck{x, 9}), kTarget).error(),
            MigrationError::daemon_not_found(x));
  // Four refusals: one per step in the loop and the stranger's ActivateAck.
  EXPECT_EQ(h().refused_peers(), 4u);
}

// Messages name only the daemon: a target's report of a restore or a replay that cannot be this
// migration's (one of a migration of the daemon that ended) moves nothing and answers nothing, so
// it drives no cutover.
TEST_F(Orchestrator, ReportsThatCannotBeThisMigrationsDriveNothing) {
  h().add_record(x, kSource, kTarget);
  const lifecycle::CausalLink head{x, 0, 5, 0};
  const Bytes restored = encode(MigrationMessage::RestoreComplete{x, 5});
  const Bytes replayed = encode(MigrationMessage::ReplayComplete{x, 5, head});
  struct Case {
    const char* what;
    Bytes report;
    MigrationError error;
  };
  // Before any chunk the record is in Snapshot; each error names the phase the report would need
  // (Transfer for a restore, as the last lines of this test show) and then the phase the record is
  // in.
  const std::vector<Case> before_any_chunk = {
      {"a restore", restored, MigrationError::wrong_phase(MigrationPhase::Transfer, MigrationPhase::Snapshot)},
      {"a replay", replayed, MigrationError::wrong_phase(MigrationPhase::Replay, MigrationPhase::Snapshot)},
  };
  for (const Case& c : before_any_chunk) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(h().handle_migration_message(c.report, kTarget).error(), c.error);
    EXPECT_EQ(h().record(x)->phase, MigrationPhase::Snapshot);
    EXPECT_EQ(h().record(x)->progress, 0);
  }

  // Chunk 0 of the snapshot of through 5 (of two chunks) has passed.
  const Bytes whole = snapshot_bytes(5);
  // 40 bytes of a two-chunk snapshot are enough for the chunk-0 checks (37 at least), yet leave it
  // unfinished; the record moves to Transfer with progress 1.
  ASSERT_TRUE(ready(kSource, Bytes(whole.begin(), whole.begin() + 40), 5, 2));
  // Chunk 0 of an older snapshot, left over from a migration that ended, passes on and changes
  // nothing.
  const Bytes older = snapshot_bytes(4);
  // Accepted without error, yet the loop below shows the record still in Transfer at progress 1
  // and a restore naming snapshot 4 refused.
  ASSERT_TRUE(ready(kSource, Bytes(older.begin(), older.begin() + 40), 4, 2));
  const std::vector<Case> during_the_transfer = {
      {"a restore of another snapshot", encode(MigrationMessage::RestoreComplete{x, 4}),
       MigrationError::state_failed(fmt::format(
           "RestoreComplete for daemon {:#x} names snapshot 4, this migration moves snapshot 5", x))},
      {"a replay before the restore", replayed,
       MigrationError::wrong_phase(MigrationPhase::Replay, MigrationPhase::Transfer)},
  };
  for (const Case& c : during_the_transfer) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(h().handle_migration_message(c.report, kTarget).error(), c.error);
    EXPECT_EQ(h().record(x)->phase, MigrationPhase::Transfer);
    EXPECT_EQ(h().record(x)->progress, 1);
  }
  // This migration's own reports still move it on.
  EXPECT_EQ(MigrationMessage::decode(h().handle_migration_message(restored, kTarget)->at(0).bytes)->type(), 7);
  EXPECT_EQ(MigrationMessage::decode(h().handle_migration_message(replayed, kTarget)->at(0).bytes)->type(), 4);
  EXPECT_EQ(h().record(x)->phase, MigrationPhase::Cutover);
}

// A failure of the source goes on to a target on another node; one of the target goes nowhere
// else; a node that is the target itself forgets the copy it holds.
TEST(OrchestratorOfAFailedMigration, PassesTheSourcesFailureOnToTheTarget) {
  const MigrationFailureReason reason = MigrationFailureReason::state_failed("cutover refused: test");
  const Bytes failed = encode(MigrationMessage::MigrationFailed{0x4343, reason});
  struct Case {
    const char* what;
    uint64_t target;
    uint64_t from;
    std::vector<uint64_t> told;
  };
  // Only a failure from the source with the target on another node is passed on; in every case the
  // record is forgotten.
  const std::vector<Case> cases = {
      {"from the source, the target another node", kTarget, kSource, {kTarget}},
      {"from the target", kTarget, kTarget, {}},
      {"from the source, this node the target", kOrchestrator, kSource, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mesh mesh;
    Node& node = mesh.add(kOrchestrator, {});
    // The record's target varies; in the third case the orchestrator is itself the target.
    node.handler->add_record(0x4343, kSource, c.target);
    // Accepted in every case; each outbound message must carry the same daemon and reason
    // unchanged.
    const auto out = node.handler->handle_migration_message(failed, c.from).value();
    std::vector<uint64_t> told;
    for (const OutboundMessage& m : out) {
      told.push_back(m.destination);
      EXPECT_EQ(MigrationMessage::decode(m.bytes).value(),
                (MigrationMessage{MigrationMessage::MigrationFailed{0x4343, reason}}));
    }
    EXPECT_EQ(told, c.told);
    EXPECT_FALSE(node.handler->record(0x4343));
  }
}

TEST_F(Orchestrator, ChunkZeroChecks) {
  h().add_record(x, kSource, kTarget);
  // Byte offsets follow the chunk-0 checks: byte 3 lies in the magic, byte 4 is the version and
  // the entity id starts at byte 5.
  Bytes wrong_magic = snapshot_bytes(5);
  wrong_magic[3] = '2';
  Bytes wrong_version = snapshot_bytes(5);
  wrong_version[4] = 3;
  const EntityKeypair other = EntityKeypair::from_signing_key(testing::key_of(0x74));
  Bytes other_key = snapshot_bytes(5);
  std::copy(other.entity_id().bytes().begin(), other.entity_id().bytes().end(), other_key.begin() + 5);
  struct Case {
    const char* what;
    Bytes chunk;
    uint64_t seq;
    std::string text;
  };
  // 36 bytes fail the length check; 37 pass it and fail at the magic, so the cases walk the checks
  // in the order they run.
  const std::vector<Case> cases = {
      {"36 bytes", Bytes(36, 'C'), 5, "SnapshotReady chunk 0 is 36 bytes — too short for snapshot envelope (need >= 37)"},
      {"37 bytes reach the magic", Bytes(37, 'C'), 5, "SnapshotReady chunk 0 has wrong magic bytes: [67, 67, 67, 67]"},
      {"magic", wrong_magic, 5, "SnapshotReady chunk 0 has wrong magic bytes: [67, 68, 83, 50]"},
      {"version", wrong_version, 5, "SnapshotReady chunk 0 carries snapshot version 3 (expected 2)"},
      {"another daemon", other_key, 5,
       fmt::format("SnapshotReady chunk 0 entity_id origin {:#x} does not match daemon_origin {:#x}", other.origin_hash(), x)},
      {"seq_through", snapshot_bytes(5), 6, "SnapshotReady: wire seq_through 6 disagrees with snapshot.through_seq 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each bad chunk is refused and the record stays in Snapshot; the wire sequence is 5 except in
    // the last case, where 6 disagrees with the snapshot.
    const auto out = ready(kSource, c.chunk, c.seq);
    EXPECT_EQ(out.error(), MigrationError::state_failed(c.text));
    EXPECT_EQ(h().record(x)->phase, MigrationPhase::Snapshot);
  }
  // From another node than the record's source: refused, nothing forwarded.
  EXPECT_EQ(ready(kStranger, snapshot_bytes(5)).error(), MigrationError::wrong_peer(x, kStranger, kSource));
  EXPECT_EQ(h().record(x)->progress, 0);
}

TEST_F(Orchestrator, ASnapshotFromANodeNobodyNamedIsRefused) {
  const auto out = ready(kStranger, snapshot_bytes(5));
  // With no record the expected node is 0, and no reassembly is started for the refused chunk.
  EXPECT_EQ(out.error(), MigrationError::wrong_peer(x, kStranger, 0));
  EXPECT_EQ(h().target().reassembly().daemons(), 0u);
}

TEST_F(Orchestrator, MigrationFailedOnlyFromANodeOfTheMigration) {
  h().add_record(x, kSource, kTarget);
  // The reason is irrelevant here; only the sender decides.
  const Bytes failed = encode(MigrationMessage::MigrationFailed{x, MigrationFailureReason::of(MigrationFailureReason::Code::NoFactory)});
  EXPECT_EQ(h().handle_migration_message(failed, kStranger).error(), MigrationError::wrong_peer(x, kStranger, kSource));
  EXPECT_TRUE(h().record(x));
  // From the record's target the failure is taken and the record dropped; later a stranger's
  // failure for the now unknown daemon is accepted as a no-op.
  EXPECT_TRUE(h().handle_migration_message(failed, kTarget));
  EXPECT_FALSE(h().record(x));
  EXPECT_TRUE(h().handle_migration_message(failed, kStranger));  // unknown daemon: nothing to forget
}

// Chunks still on their way when a migration failed must not rebuild the snapshot on the target.
TEST_F(Orchestrator, ChunksArrivingAfterTheMigrationFailedAreRefusedForTheStallLimit) {
  // The factory names kSource, so kSource is the one node whose failure for x is heard even with
  // no record here.
  h().target().table().register_factory(
      x, DaemonFactoryRegistration{[] { return std::make_unique<StatefulProcess>(0); }, key, kSource});
  const Bytes failed =
      encode(MigrationMessage::MigrationFailed{x, MigrationFailureReason::state_failed("migration stalled: test")});
  // Accepted: x is now marked failed, and chunks for it are refused until the stall limit passes.
  ASSERT_TRUE(h().handle_migration_message(failed, kSource));
  EXPECT_FALSE(ready(kSource, Bytes(100, 1), 5, 2));
  EXPECT_EQ(h().target().reassembly().daemons(), 0u);
  mesh.clock.advance(kMigrationStallLimit);
  (void)h().fail_stalled();  // the upkeep's tick forgets the failure
  // After kMigrationStallLimit and a fail_stalled() tick the mark is gone: the same chunk is
  // accepted and one reassembly (chunk 0 of 2) is under way.
  EXPECT_TRUE(ready(kSource, Bytes(100, 1), 5, 2));
  EXPECT_EQ(h().target().reassembly().daemons(), 1u);
}

// A node outside the migration cannot end it on the target: not while the chunks are on their
// way (the node the factory pins is the only one heard), and not before it starts (a failure for a
// daemon nothing here names marks nothing that would refuse its chunks later).
TEST_F(Orchestrator, AStrangersFailureNeitherEndsATransferNorHoldsOffTheNextOne) {
  const Bytes failed = encode(MigrationMessage::MigrationFailed{x, MigrationFailureReason::of(MigrationFailureReason::Code::NoFactory)});
  // With no record and no factory for x, the failure is accepted and leaves no mark.
  EXPECT_TRUE(h().handle_migration_message(failed, kStranger));  // nothing of x here yet
  h().target().table().register_factory(
      x, DaemonFactoryRegistration{[] { return std::make_unique<StatefulProcess>(0); }, key, kSource});
  const Bytes whole = snapshot_bytes(5);
  const Bytes first(whole.begin(), whole.begin() + 40);
  const Bytes rest(whole.begin() + 40, whole.end());
  ASSERT_TRUE(ready(kSource, first, 5, 2));
  EXPECT_EQ(h().target().reassembly().daemons(), 1u);

  // Once the factory pins kSource, a stranger's failure is refused and the reassembly under way is
  // kept.
  EXPECT_EQ(h().handle_migration_message(failed, kStranger).error(), MigrationError::wrong_peer(x, kStranger, kSource));
  EXPECT_EQ(h().target().reassembly().daemons(), 1u);
  // The rest of the snapshot completes it and the target answers with a single message.
  const auto restored = h().handle_migration_message(encode(MigrationMessage::SnapshotReady{x, 5, 1, 2, rest}), kSource);
  ASSERT_TRUE(restored) << restored.error().debug();
  ASSERT_EQ(restored->size(), 1u);
  EXPECT_EQ(MigrationMessage::decode(restored->at(0).bytes)->type(), 2);  // RestoreComplete
}

TEST(MigrationSourceRole, AuthorizationOfTakeSnapshot) {
  struct Case {
    const char* what;
    AuthorizedOrchestrators authorized;
    uint64_t from;
    bool allowed;
  };
  // The default mode admits only the local node; Listed admits exactly its list, so an empty list
  // admits none; Any admits every sender.
  const std::vector<Case> cases = {
      {"local node under None", {}, kSource, true},
      {"remote under None", {}, kOrchestrator, false},
      {"empty list", {AuthorizedOrchestrators::Mode::Listed, {}}, kOrchestrator, false},
      {"listed", {AuthorizedOrchestrators::Mode::Listed, {kOrchestrator}}, kOrchestrator, true},
      {"not listed", {AuthorizedOrchestrators::Mode::Listed, {kOrchestrator}}, kStranger, false},
      {"any", {AuthorizedOrchestrators::Mode::Any, {}}, kStranger, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mesh mesh;
    MigrationHandlerConfig config;
    config.authorized_orchestrators = c.authorized;
    Node& node = mesh.add(kSource, config);
    const EntityKeypair key = EntityKeypair::from_signing_key(testing::key_of(0x75));
    ASSERT_TRUE(node.registry->register_host(std::make_shared<DaemonHost>(
        DaemonHost::Fields{key, std::make_unique<StatefulProcess>(10), {}, {key.origin_hash(), 0, 1, 0}, 1})));
    // Allowed or not, the single answer goes back to the requester: the chunk (type 1) with an
    // outgoing entry, or a MigrationFailed naming the sender and no entry.
    const auto out =
        node.handler->handle_migration_message(encode(MigrationMessage::TakeSnapshot{key.origin_hash(), kTarget}), c.from)
            .value();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].destination, c.from);
    const auto m = MigrationMessage::decode(out[0].bytes).value();
    if (c.allowed) {
      EXPECT_EQ(m.type(), 1);
      EXPECT_TRUE(node.handler->source().table().get(key.origin_hash()));
    } else {
      EXPECT_EQ(m, (MigrationMessage{MigrationMessage::MigrationFailed{
                       key.origin_hash(),
                       MigrationFailureReason::state_failed(fmt::format(
                           "migration refused: node {:#x} is not an authorized orchestrator for this node", c.from))}}));
      EXPECT_FALSE(node.handler->source().table().get(key.origin_hash()));
    }
  }
}

TEST(MigrationSourceRole, SnapshotsAndCutovers) {
  Mesh mesh;
  MigrationHandlerConfig config;
  config.authorized_orchestrators = {AuthorizedOrchestrators::Mode::Any, {}};
  Node& node = mesh.add(kSource, config);
  MigrationHandler& h = *node.handler;
  const EntityKeypair key = EntityKeypair::from_signing_key(testing::key_of(0x76));
  const uint64_t x = key.origin_hash();
  const EntityKeypair stateless = EntityKeypair::from_signing_key(testing::key_of(0x77));
  // The first daemon holds 10 bytes of state, the second none; a stateless daemon has nothing to
  // snapshot.
  for (const auto* k : {&key, &stateless}) {
    ASSERT_TRUE(node.registry->register_host(std::make_shared<DaemonHost>(DaemonHost::Fields{
        *k, std::make_unique<StatefulProcess>(k == &key ? 10 : 0), {}, {k->origin_hash(), 0, 1, 0}, 1})));
  }
  const auto take = [&](uint64_t origin) {
    return h.handle_migration_message(encode(MigrationMessage::TakeSnapshot{origin, kTarget}), kOrchestrator);
  };
  EXPECT_EQ(take(stateless.origin_hash()).error(), MigrationError::state_failed("daemon is stateless or snapshot failed"));
  EXPECT_FALSE(h.source().table().get(stateless.origin_hash()));
  // An unknown origin is refused, and a second request for x finds the outgoing entry the first
  // left.
  EXPECT_EQ(take(12345).error(), MigrationError::daemon_not_found(12345));
  ASSERT_TRUE(take(x));
  EXPECT_EQ(take(x).error(), MigrationError::already_migrating(x));

  // A notice from another node than the orchestrator, or naming another target, changes nothing.
  EXPECT_EQ(h.handle_migration_message(encode(MigrationMessage::CutoverNotify{x, kTarget}), kStranger).error(),
            MigrationError::wrong_peer(x, kStranger, kOrchestrator));
  EXPECT_EQ(h.handle_migration_message(encode(MigrationMessage::CutoverNotify{x, kStranger}), kOrchestrator).error().kind,
            MigrationError::Kind::WrongPeer);
  EXPECT_TRUE(node.registry->get(x));
  EXPECT_EQ(h.refused_peers(), 2u);

  // The real notice removes the daemon from the registry and is answered with CleanupComplete
  // alone.
  const auto out = h.handle_migration_message(encode(MigrationMessage::CutoverNotify{x, kTarget}), kOrchestrator).value();
  ASSERT_EQ(out.size(), 1u);  // nothing buffered: only CleanupComplete
  EXPECT_EQ(out[0].destination, kOrchestrator);
  EXPECT_EQ(MigrationMessage::decode(out[0].bytes).value(), (MigrationMessage{MigrationMessage::CleanupComplete{x}}));
  EXPECT_FALSE(node.registry->get(x));

  // Without an outgoing entry the notice is still answered.
  const auto again = h.handle_migration_message(encode(MigrationMessage::CutoverNotify{x, kTarget}), kStranger).value();
  EXPECT_EQ(again.at(0).destination, kStranger);
  EXPECT_EQ(MigrationMessage::decode(again.at(0).bytes).value(), (MigrationMessage{MigrationMessage::CleanupComplete{x}}));
}

TEST(MigrationDelivery, LocalAnswersAreHandedBackAtMost32Times) {
  // A snapshot asked for by the node itself comes back to it in 41 chunks (each refused here, as
  // nobody named a principal for the daemon): 32 are handed back, the other 9 dropped.
  Mesh mesh;
  MigrationHandlerConfig config;
  Node& node = mesh.add(kSource, config);
  const EntityKeypair key = EntityKeypair::from_signing_key(testing::key_of(0x78));
  const uint64_t x = key.origin_hash();
  // 40 * 7000 = 280000 bytes; (94 + 280000 + 6999) / 7000 = 41 chunks.
  ASSERT_TRUE(node.registry->register_host(std::make_shared<DaemonHost>(
      DaemonHost::Fields{key, std::make_unique<StatefulProcess>(40 * 7000), {}, {x, 0, 1, 0}, 1})));
  // Sent from kSource itself, which the default mode admits as local; the chunks come back to this
  // node, nothing is addressed elsewhere, and re-deliveries past 32 are dropped and counted.
  const auto remote = node.handler->deliver(encode(MigrationMessage::TakeSnapshot{x, kTarget}), kSource);
  EXPECT_TRUE(remote.empty());
  EXPECT_EQ(node.handler->dropped_local_deliveries(), 41u - 32u);
}

TEST(MigrationFailure, OnFailedHearsEveryAcceptedFailureAndNoRefusedOne) {
  Mesh mesh;
  std::vector<std::pair<uint64_t, MigrationFailureReason>> heard;
  MigrationHandlerConfig config;
  config.on_failed = [&](uint64_t origin, MigrationFailureReason reason) { heard.emplace_back(origin, std::move(reason)); };
  Node& node = mesh.add(kOrchestrator, config);
  MigrationHandler& h = *node.handler;
  const uint64_t x = 0x4242;
  h.add_record(x, kSource, kTarget);
  // Sends a MigrationFailed for `origin` from `from` to the orchestrator.
  const auto fail = [&](uint64_t origin, MigrationFailureReason reason, uint64_t from) {
    return h.handle_migration_message(encode(MigrationMessage::MigrationFailed{origin, std::move(reason)}), from);
  };
  const MigrationFailureReason no_factory = MigrationFailureReason::of(MigrationFailureReason::Code::NoFactory);
  const MigrationFailureReason text = MigrationFailureReason::state_failed("restore_snapshot failed: disk");

  // A stranger's failure for a daemon with a record is refused and the hook hears nothing.
  EXPECT_EQ(fail(x, no_factory, kStranger).error(), MigrationError::wrong_peer(x, kStranger, kSource));
  EXPECT_TRUE(heard.empty());
  ASSERT_TRUE(fail(x, text, kTarget));
  EXPECT_FALSE(h.record(x));
  // A daemon the node knows nothing of: accepted, and the hook still hears it.
  ASSERT_TRUE(fail(0x77, no_factory, kStranger));
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0], std::make_pair(x, text));
  EXPECT_EQ(heard[1], std::make_pair(uint64_t{0x77}, no_factory));
}

// Each round builds a fresh mesh; rounds repeat so the eight requests interleave differently.
TEST(MigrationSourceRole, ConcurrentSnapshotRequestsForOneDaemonGiveOneSnapshot) {
  // Many orchestrator requests for one daemon at once: exactly one snapshot is taken and sent;
  // every other request is refused as already migrating, and one outgoing entry remains.
  constexpr int kThreads = 8;
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    Mesh mesh;
    MigrationHandlerConfig config;
    config.authorized_orchestrators = {AuthorizedOrchestrators::Mode::Any, {}};
    Node& node = mesh.add(kSource, config);
    const EntityKeypair key = EntityKeypair::from_signing_key(testing::key_of(0x79));
    const uint64_t x = key.origin_hash();
    ASSERT_TRUE(node.registry->register_host(std::make_shared<DaemonHost>(
        DaemonHost::Fields{key, std::make_unique<StatefulProcess>(3000), {}, {x, 0, 4, 0}, 4})));
    const Bytes take = encode(MigrationMessage::TakeSnapshot{x, kTarget});
    std::atomic<int> ready{0};
    std::vector<std::optional<MigrationOutcome>> slots(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // Each thread counts itself in and spins until all eight have, so the requests start as
      // close together as possible; each comes from its own node id, which Any mode admits.
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        slots[i] = node.handler->handle_migration_message(take, kOrchestrator + static_cast<uint64_t>(i));
      });
    }
    for (std::thread& t : threads) t.join();
    std::vector<MigrationOutcome> outcomes;
    for (auto& s : slots) outcomes.push_back(std::move(*s));
    int snapshots = 0;
    for (const MigrationOutcome& o : outcomes) {
      if (o) {
        ++snapshots;
        ASSERT_EQ(o->size(), 1u);
        EXPECT_EQ(MigrationMessage::decode(o->at(0).bytes)->type(), 1);
      } else {
        EXPECT_EQ(o.error(), MigrationError::already_migrating(x));
      }
    }
    EXPECT_EQ(snapshots, 1);
    const auto entry = node.handler->source().table().get(x);
    ASSERT_TRUE(entry);
    uint64_t orchestrator = 0;
    {
      // The entry's orchestrator is read under the entry's own mutex.
      std::lock_guard lock(entry->mu);
      orchestrator = entry->orchestrator;
    }
    // The snapshot went to the orchestrator the entry records.
    for (const MigrationOutcome& o : outcomes) {
      if (o) {
        EXPECT_EQ(o->at(0).destination, orchestrator);
      }
    }
  }
}

// A transport that names a small-order key for the target: sealing the identity must fail.
struct SmallOrderTarget final : MigrationIdentityTransport {
  Result<std::optional<EntityKeypair>, std::string> unseal_snapshot(const DaemonSnapshot&) override {
    return std::optional<EntityKeypair>{};
  }
  std::optional<std::array<uint8_t, 32>> target_public_key(uint64_t) override { return std::array<uint8_t, 32>{}; }
};

TEST(MigrationSourceRole, ASealFailureAnswersMigrationFailedAndKeepsTheDaemon) {
  Mesh mesh;
  MigrationHandlerConfig config;
  config.authorized_orchestrators = {AuthorizedOrchestrators::Mode::Listed, {kOrchestrator}};
  config.identity_transport = std::make_shared<SmallOrderTarget>();
  Node& node = mesh.add(kSource, config);
  const EntityKeypair key = EntityKeypair::from_signing_key(testing::key_of(0x7A));
  const uint64_t x = key.origin_hash();
  ASSERT_TRUE(node.registry->register_host(std::make_shared<DaemonHost>(
      DaemonHost::Fields{key, std::make_unique<StatefulProcess>(10), {}, {x, 0, 1, 0}, 1})));
  // The seal fails while the snapshot is taken; the answer goes back to the orchestrator as a
  // StateFailed MigrationFailed whose message carries the seal error.
  const auto out =
      node.handler->handle_migration_message(encode(MigrationMessage::TakeSnapshot{x, kTarget}), kOrchestrator).value();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].destination, kOrchestrator);
  const auto m = MigrationMessage::decode(out[0].bytes).value();
  const auto* failed = std::get_if<MigrationMessage::MigrationFailed>(&m.body);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->daemon_origin, x);
  EXPECT_EQ(failed->reason.code, MigrationFailureReason::Code::StateFailed);
  EXPECT_NE(failed->reason.message.find("identity envelope seal failed"), std::string::npos) << failed->reason.message;
  EXPECT_NE(failed->reason.message.find("small order"), std::string::npos) << failed->reason.message;
  // Nothing left behind: the daemon still runs here and a later request may try again.
  EXPECT_TRUE(node.registry->get(x));
  EXPECT_FALSE(node.handler->source().table().get(x));
}

}  // namespace QEL_TEST_LOCAL
}  // namespace qel::grivix
