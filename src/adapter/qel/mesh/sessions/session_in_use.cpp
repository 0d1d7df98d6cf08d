/*
 * Decides whether a session carries work: a non-control stream, or a control stream with packets
 * in flight.
 */
#include "src/adapter/qel/mesh/sessions/session_in_use.hpp"

#include <algorithm>

namespace qel::mesh {

bool is_control_only_stream(uint64_t stream_id) noexcept {
  // Ids of 0x10000 or more cannot be control ids, so they are rejected before the narrowing cast.
  return stream_id < 0x10000 &&
         std::find(kControlOnlyStreamIds.begin(), kControlOnlyStreamIds.end(), static_cast<uint16_t>(stream_id)) !=
             kControlOnlyStreamIds.end();
}

bool session_in_use(const wire::PeerSession& session) {
  return session.streams_ptr()->any_stream([](wire::StreamEntry& stream) {
    if (!is_control_only_stream(stream.id())) return true;
    return stream.with_mode([](wire::ReliabilityMode& mode) { return mode.has_in_flight(); });
  });
}

}  // namespace qel::mesh
