#pragma once
// Organisation capability messages (subprotocol 0x0C04): the event layout, the checks a receiver
// runs, the flood memory, and the handler that turns an accepted message into a store row.
//
// Event (integers little-endian):
//   0    1    format version, 1
//   1    1    hop count: 0 from the announcer, raised by one by every forwarding node (not signed)
//   2    327+n the organisation-scoped announcement's body (header version 1 at offset 2, the
//             ciphertext length n as a u16 at offset 327), then its 64-byte signature
// An event is 393 + n bytes, 393 to 6146 in all, n at least 16.
//
// Receiving (`receive_org_capability_event`), cheap checks first, each failure a silent drop:
// sender known; shape; signature (counted in `OrgCapabilityCost`); sender binding at hop 0;
// expiry + 300 s later than now; organisation certificate of the installed organisation (or of a
// held grant's issuer) valid; flood memory; forward while the hop count is below 15; then the
// handler for a new message, whose `true` makes the flood memory forget the message again.
// A message is forwarded only after its organisation certificate verified, so a peer cannot make
// the mesh carry messages signed by throwaway keys.
//
// Thread-safety: `OrgCapabilityFlood` has its own mutex; the stats are relaxed atomics; the
// handler reads the organisation state through an immutable snapshot and locks the store only to
// apply the row. Pure helpers are thread-safe.

#include "src/adapter/qel/behavior/org_capability_store.hpp"
#include "src/adapter/qel/behavior/org_scoped_ann.hpp"
#include "src/adapter/qel/behavior/tag_codec.hpp"
#include "src/adapter/qel/identity/org_cert.hpp"
#include "wire/src/crypto/secure_memory.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace qel::behavior {

inline constexpr uint8_t kOrgCapabilityFormat = 1;
inline constexpr std::size_t kOrgCapabilityEventOverhead = 393;  // format, hop, header, signature
inline constexpr std::size_t kOrgCapabilityEventMax = 6146;
inline constexpr std::size_t kOrgCapabilityMinCiphertext = 16;
inline constexpr uint8_t kOrgCapabilityMaxHop = 15;
inline constexpr uint64_t kOrgCapabilityExpiryGraceSecs = 300;
inline constexpr uint64_t kOrgCapabilityFloodSecs = 600;
inline constexpr std::size_t kOrgCapabilityFloodLimit = 8192;
inline constexpr std::size_t kOrgCapabilityFloodPerPeer = 1024;

// Offsets inside the event.
struct OrgCapabilityEventLayout {
  static constexpr std::size_t format = 0;
  static constexpr std::size_t hop = 1;
  static constexpr std::size_t header = 2;
  static constexpr std::size_t header_version = header + 0;
  static constexpr std::size_t ciphertext_len = header + 325;
};

// The capability digest of a tag's text form, and the audience commitment of an audience key.
CapabilityDigest capability_digest(std::string_view tag_text);
Bytes32 audience_commitment(const Bytes32& audience_key);

// The payload of a set: its compact form, the only bytes a granted-audience message may carry.
std::vector<uint8_t> org_capability_signing_bytes(const CapabilitySet& set);

// Counters by outcome code 0..5 (3 stays 0), then rejected and state_changed.
struct OrgCapabilityStats {
  static constexpr std::size_t kRejected = 6;
  static constexpr std::size_t kStateChanged = 7;
  std::array<std::atomic<uint64_t>, 8> counters{};
  void bump(std::size_t i) { counters[i].fetch_add(1, std::memory_order_relaxed); }
  uint64_t get(std::size_t i) const { return counters[i].load(std::memory_order_relaxed); }
  uint64_t of(OrgCapabilityOutcome o) const { return get(static_cast<std::size_t>(o)); }
};

// Work spent on received events, for the rejection-cost checks: a malformed event costs none.
struct OrgCapabilityCost {
  std::atomic<uint64_t> signature_checks{0};
  std::atomic<uint64_t> openings{0};
};

// One held capability grant with its audience.
struct GrantedAudience {
  identity::CapabilityGrant grant;
  AudienceId audience{};
  Bytes32 key{};  // the audience's payload key
};

// The installed organisation authority as the handler reads it. Immutable once published.
struct OrgCapabilityAuthority {
  identity::OrgId org{};
  AudienceId owner_audience{};
  wire::Secret<32> owner_key;  // the owner audience's payload key, wiped with the record
  identity::EntityId own_subject;
  uint32_t own_generation = 0;  // of this node's own certificate
  uint64_t skew_secs = 0;
  std::string directory;
  std::map<std::pair<identity::OrgId, identity::EntityId>, uint32_t> floors;

  std::optional<uint32_t> floor(const identity::OrgId& org, const identity::EntityId& subject) const;
};

// A snapshot of the organisation state; replaced as a whole when any part changes.
struct OrgCapabilityState {
  std::shared_ptr<const OrgCapabilityAuthority> authority;  // null without an installed authority
  std::map<GrantId, GrantedAudience> grants;
  std::set<Bytes32> protected_grants;
};

// Where the handler reads the organisation state and the process-wide directory registry.
struct OrgCapabilitySource {
  std::function<std::shared_ptr<const OrgCapabilityState>()> load;
  std::function<bool(const std::string& directory)> directory_listed;
};

// The event after its shape check; `record` decoded but not verified.
struct OrgCapabilityEvent {
  uint8_t hop = 0;
  OrgScopedAnnouncement record;
};

// The shape check (no cryptography): nothing for anything the receiver drops unverified.
std::optional<OrgCapabilityEvent> parse_org_capability_event(std::span<const uint8_t> event);

// The certificate checks, in order: subject and issuer, skew at most 300, window, issuer key and
// signature, clock, revocation floor.
Status<identity::OrgCertError> verify_org_capability_cert(const OrgScopedAnnouncement& record,
                                                          const identity::OrgId& expected_org, uint64_t skew,
                                                          uint64_t now, const OrgCapabilityAuthority& floors);
// Skew above 300 (6), `validate`'s code, then not yet valid (7) or expired (8).
Status<identity::OrgCertError> check_cert_clock(const identity::CapabilityGrant& grant, uint64_t now, uint64_t skew);

enum class OrgSignatureError : uint8_t { Undecodable = 0, NotOneTag = 1, NotCanonical = 2, DigestMismatch = 3 };
// The payload must be exactly one tag, no metadata, in its canonical bytes, with `expected` as its
// digest.
Status<OrgSignatureError> verify_org_capability_signature(std::span<const uint8_t> payload,
                                                          const CapabilityDigest& expected);

// Applies an accepted message. True when the message was not applied and must leave the flood
// memory (NoRoom, a listed directory, a replaced snapshot); false otherwise.
bool handle_org_capability_announcement(const OrgCapabilitySource& source, OrgCapabilityStore& store,
                                        OrgCapabilityStats& stats, const OrgScopedAnnouncement& record,
                                        uint64_t sender, uint64_t now, OrgCapabilityCost* cost = nullptr);

// The flood memory's identity of a message: signer, grant id, audience id, issue value.
using OrgFloodKey = std::tuple<Bytes32, Bytes32, Bytes32, uint64_t>;
OrgFloodKey org_flood_key(const OrgScopedAnnouncement& record);

enum class FloodVerdict : uint8_t { New, Improved, Drop };

// Remembered messages: 8192 in all, 1024 per delivering peer, 600 s each. The entries are kept
// in the order they lapse too, so a purge visits only the entries it removes.
class OrgCapabilityFlood {
 public:
  // Purges lapsed entries, then: a remembered message with a lower hop count takes this hop count
  // (Improved); one with the same or lower is a replay (Drop); a new one is remembered unless a
  // limit is reached (Drop).
  FloodVerdict admit(const OrgFloodKey& key, uint8_t hop, uint64_t sender, uint64_t now);
  void forget(const OrgFloodKey& key);
  // Removes entries whose time has passed; returns how many.
  std::size_t purge(uint64_t now);
  std::size_t size() const;
  std::size_t count_of(uint64_t sender) const;
  // Entries the purges looked at, over the memory's life: the ones they removed.
  uint64_t purge_visits() const;

 private:
  struct Entry {
    uint64_t until = 0;
    uint64_t sender = 0;
    uint8_t hop = 0;
  };
  std::size_t purge_locked(uint64_t now);
  void erase_locked(std::map<OrgFloodKey, Entry>::iterator it);

  mutable std::mutex mu_;
  std::map<OrgFloodKey, Entry> entries_;                    // guarded by mu_
  std::set<std::pair<uint64_t, OrgFloodKey>> by_lapse_;     // (until, key) of every entry; guarded by mu_
  std::map<uint64_t, std::size_t> per_peer_;                // guarded by mu_
  uint64_t purge_visits_ = 0;                               // guarded by mu_
};

// The receive path of one event: returns what it did. `forward` gets the copy to send on (hop
// raised) and the peer to exclude.
enum class OrgEventResult : uint8_t { Dropped, Replayed, Forwarded, Applied, Forgotten };
struct OrgEventReport {
  OrgEventResult result = OrgEventResult::Dropped;
  bool forwarded = false;
};
using OrgForward = std::function<void(std::vector<uint8_t> event, uint64_t exclude)>;
OrgEventReport receive_org_capability_event(std::span<const uint8_t> event, uint64_t sender, uint64_t now,
                                            const OrgCapabilitySource& source, OrgCapabilityFlood& flood,
                                            OrgCapabilityStore& store, OrgCapabilityStats& stats,
                                            OrgCapabilityCost& cost, const OrgForward& forward);

// The wire form of a record with a hop count.
std::vector<uint8_t> encode_org_capability_event(const OrgScopedAnnouncement& record, uint8_t hop);

}  // namespace qel::behavior
