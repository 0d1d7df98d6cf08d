/*
 * Routes a peer's subnet admission event: a request first passes the membership rate limiter and
 * the shutdown check, then every event goes to the admission dispatch over the server's context,
 * rate limiter and admission permits.
 */
#include "src/adapter/qel/mesh/servers/admission_server.hpp"

#include <variant>

namespace qel::mesh {
namespace {

bool is_request(std::span<const uint8_t> event) {
  // Kinds 1, 3 and 5 are requests. An empty event or any other kind goes straight to the dispatch.
  return !event.empty() && (event[0] == 1 || event[0] == 3 || event[0] == 5);
}

}  // namespace

subnet::AdmissionDispatchResult AdmissionServer::handle_event(uint64_t sender, std::span<const uint8_t> event) const {
  using subnet::AdmissionDispatch;
  if (is_request(event)) {
    if (membership_peer_blocked(sender, *requests_.limiter, membership_limit_, clock_->now())) {
      return {AdmissionDispatch::RateLimited, std::nullopt};
    }
    if (shutdown_.is_set()) return {AdmissionDispatch::Busy, std::nullopt};
  }
  return subnet::dispatch_admission_event(ctx_, *rate_limiter_, *requests_.admission_permits, sender, event);
}

}  // namespace qel::mesh
