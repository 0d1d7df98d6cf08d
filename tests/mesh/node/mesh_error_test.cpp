/*
 * Checks how MeshError renders as text, the fixed numbering of its Kind enum, and that its
 * equality compares payloads as well as kinds. One table of cases is checked twice, once through
 * text() and once through fmt formatting, so the two renderings cannot drift apart.
 */
#include "src/adapter/qel/mesh/node/mesh_error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qel::mesh {
inline namespace QEL_TEST_LOCAL {

using R = wire::MembershipRejectReason;

// Each case pairs a factory call with the exact string it must render to. For membership_rejected
// the optional reason appears as None, or as Some(...) with the reason's name, and
// traversal_failed puts its stage word after "traversal".
TEST(MeshError, EveryKindShowsItsText) {
  struct Case {
    MeshError error;
    const char* text;
  };
  const Case cases[] = {
      {MeshError::node_shut_down(), "node has been shut down"},
      {MeshError::ingestion_failed("disk full"), "ingestion failed: disk full"},
      {MeshError::sampled_out(), "event dropped due to sampling"},
      {MeshError::no_routable_shard(), "event has no routable shard"},
      {MeshError::poll_failed("closed"), "poll failed: closed"},
      {MeshError::adapter_failed("socket gone"), "adapter error: socket gone"},
      {MeshError::serialization_failed("[json.exception.parse_error.101] bad"),
       "serialization error: [json.exception.parse_error.101] bad"},
      {MeshError::invalid_configuration("port 0"), "invalid configuration: port 0"},
      {MeshError::transport_unavailable(), "mesh transport not available"},
      {MeshError::stream_backpressure(), "stream backpressure: queue full"},
      {MeshError::stream_not_connected(), "stream not connected"},
      {MeshError::session_superseded(), "stream's session has been replaced by a successor"},
      {MeshError::event_too_large(70000, 65536),
       "stream event of 70000 bytes exceeds the 65536-byte per-event limit"},
      {MeshError::membership_rejected(std::nullopt), "channel membership rejected: None"},
      {MeshError::membership_rejected(R::Unauthorized), "channel membership rejected: Some(Unauthorized)"},
      {MeshError::membership_rejected(R::UnknownChannel), "channel membership rejected: Some(UnknownChannel)"},
      {MeshError::membership_rejected(R::RateLimited), "channel membership rejected: Some(RateLimited)"},
      {MeshError::membership_rejected(R::TooManyChannels), "channel membership rejected: Some(TooManyChannels)"},
      {MeshError::membership_rejected(R::IdentityNotEstablished),
       "channel membership rejected: Some(IdentityNotEstablished)"},
      {MeshError::traversal_failed("punch", "no reply"), "traversal punch: no reply"},
  };
  // Both renderings must match the same expected string, so the fmt formatter has to produce
  // exactly what text() returns.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

// Pins the underlying values of four kinds at 0, 6, 12 and 14, so inserting or reordering a Kind
// shifts these values and fails this test.
TEST(MeshError, VariantOrderIsFixed) {
  EXPECT_EQ(static_cast<int>(MeshError::Kind::NodeShutDown), 0);
  EXPECT_EQ(static_cast<int>(MeshError::Kind::SerializationFailed), 6);
  EXPECT_EQ(static_cast<int>(MeshError::Kind::EventTooLarge), 12);
  EXPECT_EQ(static_cast<int>(MeshError::Kind::TraversalFailed), 14);
}

// Two errors of the same kind are compared by payload: event_too_large(2, 1) differs from
// event_too_large(1, 2), and a missing reject reason differs from RateLimited.
TEST(MeshError, EqualityComparesPayload) {
  EXPECT_EQ(MeshError::event_too_large(1, 2), MeshError::event_too_large(1, 2));
  EXPECT_NE(MeshError::event_too_large(2, 1), MeshError::event_too_large(1, 2));
  EXPECT_NE(MeshError::membership_rejected(std::nullopt), MeshError::membership_rejected(R::RateLimited));
}

}  // namespace
}  // namespace qel::mesh
