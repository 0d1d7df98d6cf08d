#pragma once
// The node's channel tables: the guard (who may receive which channel), the roster (who is
// subscribed to which channel), the channel configurations, the permission chains accepted with
// subscriptions, and what subscriptions are checked against beside the configurations (the auth
// state: whether a registry is installed, the token settings).
//
// A value of shared handles: a copy shares the tables, so a context or loop that holds one sees
// every change made through the node. Each table states its own locking.

#include "src/adapter/qel/channel/accepted_chains.hpp"
#include "src/adapter/qel/channel/channel_auth.hpp"
#include "src/adapter/qel/channel/channel_config.hpp"
#include "src/adapter/qel/channel/channel_guard.hpp"
#include "src/adapter/qel/channel/channel_roster.hpp"

#include <memory>

namespace qel::channel {

struct ChannelTables {
  std::shared_ptr<ChannelGuard> guard;
  std::shared_ptr<ChannelRoster> roster;
  std::shared_ptr<ChannelConfigRegistry> configs;
  std::shared_ptr<AcceptedChainTable> accepted_chains;
  std::shared_ptr<ChannelAuthState> auth;

  // Every table empty; no registry and no token settings installed.
  static ChannelTables create();
};

}  // namespace qel::channel
