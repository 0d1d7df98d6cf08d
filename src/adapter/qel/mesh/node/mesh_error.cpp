/*
 * Renders mesh errors and membership refusal reasons as display text. `text()` switches on the
 * kind and formats only the payload fields that kind uses. For example, `event_too_large(70000,
 * 65536)` reads "stream event of 70000 bytes exceeds the 65536-byte per-event limit".
 */
#include "src/adapter/qel/mesh/node/mesh_error.hpp"

#include <fmt/format.h>

namespace qel::mesh {

std::string_view membership_reject_reason_name(wire::MembershipRejectReason reason) {
  using R = wire::MembershipRejectReason;
  switch (reason) {
    case R::Unauthorized: return "Unauthorized";
    case R::UnknownChannel: return "UnknownChannel";
    case R::RateLimited: return "RateLimited";
    case R::TooManyChannels: return "TooManyChannels";
    case R::IdentityNotEstablished: return "IdentityNotEstablished";
  }
  // A value matching no listed reason falls through to "Unknown".
  return "Unknown";
}

std::string MeshError::text() const {
  switch (kind) {
    case Kind::NodeShutDown: return "node has been shut down";
    case Kind::IngestionFailed: return fmt::format("ingestion failed: {}", message);
    case Kind::SampledOut: return "event dropped due to sampling";
    case Kind::NoRoutableShard: return "event has no routable shard";
    case Kind::PollFailed: return fmt::format("poll failed: {}", message);
    case Kind::AdapterFailed: return fmt::format("adapter error: {}", message);
    case Kind::SerializationFailed: return fmt::format("serialization error: {}", message);
    case Kind::InvalidConfiguration: return fmt::format("invalid configuration: {}", message);
    case Kind::TransportUnavailable: return "mesh transport not available";
    case Kind::StreamBackpressure: return "stream backpressure: queue full";
    case Kind::StreamNotConnected: return "stream not connected";
    case Kind::SessionSuperseded: return "stream's session has been replaced by a successor";
    case Kind::EventTooLarge:
      return fmt::format("stream event of {} bytes exceeds the {}-byte per-event limit", size, limit);
    case Kind::MembershipRejected:
      // Shown as an option: no reason gives "None", and RateLimited gives "Some(RateLimited)".
      if (!reason) return "channel membership rejected: None";
      return fmt::format("channel membership rejected: Some({})", membership_reject_reason_name(*reason));
    case Kind::TraversalFailed: return fmt::format("traversal {}: {}", stage, message);
  }
  // Reached only by a kind value outside the listed enumerators.
  return "unknown mesh error";
}

}  // namespace qel::mesh
