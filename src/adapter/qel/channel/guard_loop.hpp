#pragma once
// The periodic re-verification of accepted subscriptions to token-protected channels.
//
// Each pass visits every peer whose identity is bound, and for each of its subscriptions whose
// channel config (exact name, else longest prefix) requires tokens, verifies the stored chain
// again (right 2, the stored scope, the peer's entity key as final subject, the config's token
// issuers, the installed token floors and skew, signatures always checked). A subscription without a stored
// chain, or whose chain no longer passes, is dropped from the guard and the roster without notice.
// Subscriptions of channels without a config, or whose config needs no token, are never touched.
//
// The loop and the pass take their tables as shared references and hold no lock while verifying.
// The loop reads the runtime's clock, so tests drive it with a manual clock.

#include "src/adapter/qel/channel/accepted_chains.hpp"
#include "src/adapter/qel/channel/channel_auth.hpp"
#include "src/adapter/qel/channel/channel_config.hpp"
#include "src/adapter/qel/channel/channel_guard.hpp"
#include "src/adapter/qel/channel/channel_roster.hpp"
#include "src/adapter/qel/channel/permission_token.hpp"
#include "src/adapter/qel/identity/identity_proof.hpp"
#include "src/runtime/shutdown_signal.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/duration.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace qel::channel {

inline constexpr wire::Duration kDefaultChannelGuardInterval = wire::Duration::from_secs(30);

struct ChannelGuardTables {
  std::shared_ptr<const identity::BoundIdentities> bindings;
  std::shared_ptr<ChannelRoster> roster;
  std::shared_ptr<ChannelGuard> guard;
  std::shared_ptr<const AcceptedChainTable> chains;
  std::shared_ptr<const ChannelAuthState> auth;         // null, or no token settings installed: passes do nothing
  std::shared_ptr<const ChannelConfigRegistry> configs;  // null: passes do nothing
};

// One pass; returns how many subscriptions it dropped.
size_t channel_guard_pass(const ChannelGuardTables& tables, const Clock& clock);

// Runs a pass at once and then every `period` (zero counts as 1 s; the largest duration means
// never: the loop only waits for shutdown). Ends on shutdown. Spawn on the node's runtime.
asio::awaitable<void> channel_guard_loop(ChannelGuardTables tables, wire::Duration period,
                                         runtime::ShutdownSignal shutdown);

}  // namespace qel::channel
