#pragma once
// The node's own capability announcement, built with fixed rules for every field and signed with
// the node's entity key:
//   node_id, entity_id     the node's own
//   version                the announce's version (shared by its public and full announcements)
//   timestamp_ns           the wall clock at building, kept to 64 bits; 0 before the Unix epoch
//   ttl_secs               the ttl's whole seconds, capped at 4,294,967,295
//   hop_count              0; no allowed nodes, subnets or groups; no rtc members
//   reflex_addr            the reflexive address, when the node has one
//   owner_cert             the certificate the node may emit now, when it may
//   noise_pubkey           the node's Noise static key, only when it is to be announced
// The signature covers the announcement's transcript.
//
// Pure; thread-safe. A public-only keypair stops the process (the node's keypair always holds its
// secret).

#include "src/adapter/qel/behavior/capability.hpp"
#include "src/adapter/qel/identity/entity_keypair.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/duration.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace qel::behavior {

struct LocalAnnouncementFields {
  uint64_t version = 0;
  wire::Duration ttl;
  std::optional<identity::OrgCert> owner_cert;
  std::optional<wire::SocketAddr> reflex_addr;
  std::optional<std::array<uint8_t, 32>> noise_pubkey;  // only when the node announces it
};

// The ttl field of a ttl: its whole seconds, capped at the u32 maximum.
uint32_t announcement_ttl_secs(wire::Duration ttl);
// The timestamp field at `now`: nanoseconds since the Unix epoch kept to 64 bits; 0 before it.
uint64_t announcement_timestamp_ns(WallTime now);

// Signs the announcement's transcript with the node's key, replacing any earlier signature.
void sign_local_announcement(const identity::EntityKeypair& keypair, CapabilityAnnouncement& a);

CapabilityAnnouncement build_local_announcement(const identity::EntityKeypair& keypair, CapabilitySet set,
                                                const LocalAnnouncementFields& fields, WallTime now);

}  // namespace qel::behavior
