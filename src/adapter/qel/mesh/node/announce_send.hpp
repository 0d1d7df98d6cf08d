#pragma once
// The send decision of an announce attempt: what happens to the announcement an attempt has just
// stored, with the announce lock still held.
//
// For now it releases the lock and refreshes the stored announcement: a current one ends the
// announce (nothing is sent to peers yet), none asks for another attempt. The spacing of sends,
// the deferred send and the sends to peers take its place here.

#include "src/adapter/qel/mesh/node/local_announce.hpp"

namespace qel::mesh {

asio::awaitable<SendVerdict> announce_send_decision(AnnounceContext ctx, behavior::AnnounceLock::Guard guard,
                                                    uint64_t service_generation, bool force);

}  // namespace qel::mesh
