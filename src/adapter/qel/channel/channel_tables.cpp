/*
 * Builds the node's channel tables, each a fresh empty table behind its own shared handle, so
 * every copy of the result shares them.
 */
#include "src/adapter/qel/channel/channel_tables.hpp"

namespace qel::channel {

ChannelTables ChannelTables::create() {
  return ChannelTables{
      .guard = std::make_shared<ChannelGuard>(),
      .roster = std::make_shared<ChannelRoster>(),
      .configs = std::make_shared<ChannelConfigRegistry>(),
      .accepted_chains = std::make_shared<AcceptedChainTable>(),
      .auth = std::make_shared<ChannelAuthState>(),
  };
}

}  // namespace qel::channel
