/*
 * Fills and signs the node's own capability announcement. The two helpers turn the ttl and the
 * wall clock into bounded wire fields. The builder copies identity from the keypair and everything
 * else from the given fields, then signs as its final step, so the signature covers the finished
 * transcript.
 */
#include "src/adapter/qel/behavior/local_announcement.hpp"

#include <limits>
#include <string>
#include <utility>

namespace qel::behavior {

uint32_t announcement_ttl_secs(wire::Duration ttl) {
  const uint64_t secs = ttl.secs();
  // A ttl of 5,000,000,000 s is capped to 4,294,967,295. A ttl of 3600 s stays 3600.
  return secs > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                     : static_cast<uint32_t>(secs);
}

uint64_t announcement_timestamp_ns(WallTime now) {
  const auto since = now.time_since_epoch();
  // A time before the epoch gives 0 here instead of casting a negative count to a huge unsigned
  // value.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

void sign_local_announcement(const identity::EntityKeypair& keypair, CapabilityAnnouncement& a) {
  const std::string transcript = a.signed_payload();
  a.signature = keypair.sign(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(transcript.data()),
                                                      transcript.size()));
}

CapabilityAnnouncement build_local_announcement(const identity::EntityKeypair& keypair, CapabilitySet set,
                                                const LocalAnnouncementFields& fields, WallTime now) {
  CapabilityAnnouncement a;
  a.node_id = keypair.node_id();
  a.entity_id = keypair.entity_id();
  a.version = fields.version;
  a.timestamp_ns = announcement_timestamp_ns(now);
  a.ttl_secs = announcement_ttl_secs(fields.ttl);
  a.capabilities = std::move(set);
  a.hop_count = 0;
  a.reflex_addr = fields.reflex_addr;
  a.owner_cert = fields.owner_cert;
  a.noise_pubkey = fields.noise_pubkey;
  // This must stay last. A field changed after it without calling sign_local_announcement again
  // leaves the signature over an older transcript.
  sign_local_announcement(keypair, a);
  return a;
}

}  // namespace qel::behavior
