#include "src/adapter/qel/mesh/node/announce_send.hpp"

#include "src/adapter/qel/identity/owner_cert.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"

#include <utility>

namespace qel::mesh {

asio::awaitable<SendVerdict> announce_send_decision(AnnounceContext ctx, behavior::AnnounceLock::Guard guard,
                                                    uint64_t, bool) {
  { behavior::AnnounceLock::Guard released = std::move(guard); }
  const uint64_t now = identity::unix_seconds(ctx.tables->clock->wall());
  co_return refresh_local_announcement(ctx, now) ? SendVerdict::Done : SendVerdict::Retry;
}

}  // namespace qel::mesh
