/*
 * Runs the periodic token re-check. Each tick of the loop calls the pass, which walks the
 * subscriptions of bound peers, verifies again the stored chains of token-protected channels, and
 * drops the subscriptions that fail.
 */
#include "src/adapter/qel/channel/guard_loop.hpp"

#include "src/runtime/periodic_task.hpp"
#include "src/runtime/runtime.hpp"

#include <utility>

namespace qel::channel {

size_t channel_guard_pass(const ChannelGuardTables& tables, const Clock& clock) {
  const auto tokens = tables.auth ? tables.auth->tokens() : nullptr;
  if (!tokens || !tables.configs) return 0;
  size_t dropped = 0;
  for (const auto& [peer, entity] : tables.bindings->bindings()) {
    // subscriptions_of returns a copy, so removing a subscription further down does not disturb
    // this iteration.
    for (const Subscription& sub : tables.roster->subscriptions_of(peer)) {
      const auto match = channel_config_for(*tables.configs, sub.channel.view());
      if (!match || !match->config.require_token) continue;
      const auto chain = tables.chains->get(peer, channel_hash(sub.channel.view()));
      bool keep = false;
      if (chain) {
        TokenChainCheck check;
        check.required_rights = kRightSubscribe;
        check.scope = chain->scope;
        check.expected_subject = entity.bytes();
        check.trusted_issuers = match->config.token_issuers;
        check.floors = tokens->floors.get();
        check.skew_secs = tokens->skew_secs;
        keep = verify_token_chain(chain->tokens, check, clock).ok();
      }
      if (keep) continue;
      // The subscription is dropped from both tables. The roster removal also drops an emptied
      // channel entry and a peer left without subscriptions.
      tables.guard->remove(peer, sub.channel);
      tables.roster->remove(sub, peer);
      ++dropped;
    }
  }
  return dropped;
}

asio::awaitable<void> channel_guard_loop(ChannelGuardTables tables, wire::Duration period,
                                         runtime::ShutdownSignal shutdown) {
  // The lambda holds `tables` by reference. `tables` lives in this coroutine's frame, which
  // outlasts run_periodic because run_periodic is awaited here.
  co_await runtime::run_periodic(period, std::move(shutdown),
                                 [&tables] { channel_guard_pass(tables, runtime::Runtime::current().clock()); });
}

}  // namespace qel::channel
