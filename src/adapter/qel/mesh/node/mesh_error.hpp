#pragma once
// The error of the node's user-facing operations: the console's start-up, which holds a failed
// construction's text in `adapter_failed` and a refused bind address or option in
// `invalid_configuration`; later publishing, polling, subscriptions and channel membership.
// The node's own operations of today are its transport-level ones (`MeshNode::create`, `connect`,
// `open_stream`, `send_subprotocol`), which fail with `adapter::AdapterError`, and the stream
// sends, which fail with `StreamSendError` (whose first four kinds have the same texts as the
// stream kinds here).
//
// One kind plus the payload fields that kind uses; the others stay empty. `text()` is the
// display form shown to users and written to logs.

#include "wire/src/channel/membership.hpp"
#include "wire/src/error_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::mesh {

struct MeshError {
  // The order is fixed.
  enum class Kind : uint8_t {
    NodeShutDown,          // "node has been shut down"
    IngestionFailed,       // "ingestion failed: {message}"
    SampledOut,            // "event dropped due to sampling"
    NoRoutableShard,       // "event has no routable shard"
    PollFailed,            // "poll failed: {message}"
    AdapterFailed,         // "adapter error: {message}"
    SerializationFailed,   // "serialization error: {message}", the JSON error's own text
    InvalidConfiguration,  // "invalid configuration: {message}"
    TransportUnavailable,  // "mesh transport not available"
    StreamBackpressure,    // "stream backpressure: queue full"
    StreamNotConnected,    // "stream not connected"
    SessionSuperseded,     // "stream's session has been replaced by a successor"
    EventTooLarge,         // `size`, then `limit`
    MembershipRejected,    // `reason`, shown as None or Some(Name)
    TraversalFailed,       // "traversal {stage}: {message}"
  };

  Kind kind = Kind::NodeShutDown;
  std::string message;
  uint64_t size = 0;
  uint64_t limit = 0;
  std::optional<wire::MembershipRejectReason> reason;
  std::string_view stage;  // a static text naming the traversal step

  static MeshError node_shut_down() { return of(Kind::NodeShutDown); }
  static MeshError ingestion_failed(std::string m) { return with_message(Kind::IngestionFailed, std::move(m)); }
  static MeshError sampled_out() { return of(Kind::SampledOut); }
  static MeshError no_routable_shard() { return of(Kind::NoRoutableShard); }
  static MeshError poll_failed(std::string m) { return with_message(Kind::PollFailed, std::move(m)); }
  static MeshError adapter_failed(std::string m) { return with_message(Kind::AdapterFailed, std::move(m)); }
  static MeshError serialization_failed(std::string json_error_text) {
    return with_message(Kind::SerializationFailed, std::move(json_error_text));
  }
  static MeshError invalid_configuration(std::string m) {
    return with_message(Kind::InvalidConfiguration, std::move(m));
  }
  static MeshError transport_unavailable() { return of(Kind::TransportUnavailable); }
  static MeshError stream_backpressure() { return of(Kind::StreamBackpressure); }
  static MeshError stream_not_connected() { return of(Kind::StreamNotConnected); }
  static MeshError session_superseded() { return of(Kind::SessionSuperseded); }
  static MeshError event_too_large(uint64_t size, uint64_t limit) {
    MeshError e = of(Kind::EventTooLarge);
    e.size = size;
    e.limit = limit;
    return e;
  }
  static MeshError membership_rejected(std::optional<wire::MembershipRejectReason> reason) {
    MeshError e = of(Kind::MembershipRejected);
    e.reason = reason;
    return e;
  }
  static MeshError traversal_failed(std::string_view stage, std::string m) {
    MeshError e = with_message(Kind::TraversalFailed, std::move(m));
    e.stage = stage;
    return e;
  }

  std::string text() const;
  friend bool operator==(const MeshError&, const MeshError&) = default;

 private:
  static MeshError of(Kind k) {
    MeshError e;
    e.kind = k;
    return e;
  }
  static MeshError with_message(Kind k, std::string m) {
    MeshError e = of(k);
    e.message = std::move(m);
    return e;
  }
};

// The name of a membership refusal reason as the node shows it ("RateLimited").
std::string_view membership_reject_reason_name(wire::MembershipRejectReason reason);

}  // namespace qel::mesh
