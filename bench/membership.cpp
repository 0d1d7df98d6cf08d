// The membership server's cost for a repeated refusal: a Subscribe answered from the reject cache
// (one map lookup), next to the full evaluation of the same Subscribe (configuration, visibility,
// identity and a one-token chain verified, the signature included) and a bare reject-cache lookup.
#include "src/adapter/qel/channel/permission_token.hpp"
#include "src/adapter/qel/identity/derivation.hpp"
#include "src/adapter/qel/mesh/servers/membership_decision.hpp"
#include "src/adapter/qel/mesh/servers/membership_server.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "tests/subnet/fixtures.hpp"
#include "tests/support/test_keys.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

using namespace qel;
using namespace qel::mesh;

// The fake wall time in seconds, which the token's validity window below is built around.
constexpr uint64_t kNowSecs = 1'700'000'000;
constexpr uint64_t kSession = 0x5E55;

// Discards every acknowledgement, so the benchmarks time only the membership decision and not any
// reply.
class NullReplies final : public MembershipReplies {
 public:
  void send_ack(uint64_t, uint64_t, bool, std::optional<wire::MembershipRejectReason>) override {}
};

// The shared fixture: node tables with one session and a proven key binding for `peer`, a Global
// channel "alerts" that accepts tokens from `issuer`, and an encoded Subscribe carrying a
// one-token chain.
struct Bench {
  Bench() {
    clock.set_wall(WallTime(std::chrono::seconds(kNowSecs)));
    tables = NodeTables::create(console_config(std::array<uint8_t, 32>{7}), 0x5E1F, clock).value();
    subnet::testing::install_session(*tables->sessions.table, peer, kSession);
    (void)tables->identity.bindings->bind_proven(peer, entity, kSession);

    channel::ChannelConfig config;
    config.visibility = channel::ChannelVisibility::Global;
    config.token_issuers.push_back(issuer.public_key());
    tables->channels.configs->set("alerts", config);
    tables->channels.auth->mark_registry_installed();
    tables->channels.auth->install_tokens(std::make_shared<channel::TokenSettings>(channel::TokenSettings{nullptr, 0}));

    // A chain for another channel: it verifies in full and is then refused.
    channel::PermissionToken t;
    t.subject = entity.bytes();
    t.rights = channel::kRightSubscribe;
    t.scope = channel::channel_hash("other");
    // The token is valid from 100 s before the clock's wall time to an hour after it, so time
    // checks pass.
    t.not_before = kNowSecs - 100;
    t.not_after = kNowSecs + 3600;
    t.issuer = issuer.public_key();
    t.signature = issuer.sign(t.signed_bytes());
    chain = channel::encode_token_chain(std::span<const channel::PermissionToken>(&t, 1));
    // The event asks for "alerts", but the token's scope names "other".
    event = wire::MembershipMessage{wire::MembershipMessage::Subscribe{
                                        1, wire::validate_channel_name("alerts").value(), chain, std::nullopt}}
                .encode()
                .value();
    ctx = MembershipContext::of(*tables, std::make_shared<NullReplies>());
  }

  ManualClock clock;
  wire::Ed25519SigningKey issuer = testing::key_of(2);
  wire::Ed25519SigningKey subject_key = testing::key_of(1);
  // Members initialize in declaration order, so `subject_key`, then `entity`, then `peer` must
  // keep this order, since each is built from the one before.
  identity::EntityId entity{subject_key.public_key()};
  uint64_t peer = identity::derive_node_id(entity);
  std::shared_ptr<NodeTables> tables;
  std::vector<uint8_t> chain;
  std::vector<uint8_t> event;
  MembershipContext ctx;
};

// A function-local static, built on first use and shared by both Subscribe benchmarks, so any
// refusal cached by one persists for the other.
Bench& bench() {
  static Bench b;
  return b;
}

void BM_CachedRefusal(benchmark::State& state) {
  Bench& b = bench();
  handle_membership_event(b.ctx, b.peer, b.event);  // refused once: now cached
  for (auto _ : state) handle_membership_event(b.ctx, b.peer, b.event);
}
BENCHMARK(BM_CachedRefusal);

void BM_FullEvaluation(benchmark::State& state) {
  Bench& b = bench();
  const auto name = wire::validate_channel_name("alerts").value();
  for (auto _ : state) {
    // Calls `decide_subscribe` with the request fields directly, without the encoded event or the
    // reject cache in `handle_membership_event`.
    auto decision = decide_subscribe(b.ctx, SubscribeRequest{b.peer, name, b.chain, std::nullopt});
    benchmark::DoNotOptimize(decision);
  }
}
BENCHMARK(BM_FullEvaluation);

void BM_RejectCacheLookup(benchmark::State& state) {
  MembershipRejectCache cache;
  ManualClock clock;
  const auto lifetime = wire::Duration::from_secs(10);
  // The clock is never advanced, so every lookup happens at the same instant as this entry, within
  // its 10 s lifetime.
  cache.remember(7, 1, wire::MembershipRejectReason::Unauthorized, clock.now(), lifetime);
  for (auto _ : state) benchmark::DoNotOptimize(cache.lookup(7, 1, clock.now(), lifetime));
}
BENCHMARK(BM_RejectCacheLookup);

}  // namespace
