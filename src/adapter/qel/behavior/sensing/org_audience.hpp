#pragma once
// Organisation audiences: the audience key of an organisation (a public commitment to it, BLAKE3
// derive-key over the organisation's 32-byte public key), the `OrgAudience` that pairs it with the
// node's owner certificate, and the node's table of audience registrations: which of this node's
// interests it keeps alive at which addressed node, for which members, at which interval.
//
// `RegistrationTable` is thread-safe: one leaf mutex, never held while calling out. Removing a
// member keeps the registration while members remain (its interval rises to the smallest
// remaining one when that is larger) and hands the interest back when the last one goes.

#include "src/adapter/qel/behavior/sensing/interest.hpp"
#include "src/adapter/qel/identity/node_authority_config.hpp"
#include "src/adapter/qel/identity/org_cert.hpp"
#include "wire/src/crypto/siphash.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qel::sensing {

// The organisation-audience key of `org`.
Key32 org_audience_key_for(const Key32& org);

struct OrgAudience {
  Key32 audience_key{};
  identity::OrgCert org_block;  // the node's owner certificate
};

// The audience of the installed authority: its organisation's key and a copy of its certificate.
OrgAudience org_audience_key(const identity::NodeAuthorityConfig& authority);

// Kind 0 names no addressed node; kind 1 an interest at node `node` under the audience `first`.
// Compared and hashed as a whole: kind and every field.
struct RegistrationKey {
  uint8_t kind = 0;
  uint64_t node = 0;  // kind 1 only
  Key32 first{};
  Key32 second{};

  static RegistrationKey unaddressed(const Key32& a, const Key32& b) { return {0, 0, a, b}; }
  static RegistrationKey at_node(uint64_t node, const Key32& audience_key, const Key32& b) {
    return {1, node, audience_key, b};
  }
  std::vector<uint8_t> key_bytes() const;
  friend bool operator==(const RegistrationKey&, const RegistrationKey&) = default;
};

struct AudienceRegistration {
  Duration interval;  // the smallest member interval
  std::shared_ptr<const SensingInterest> interest;
  std::map<uint64_t, Duration> members;
  uint64_t generation = 0;
  bool org_scoped = false;
};

struct RegistrationSnapshot {
  Duration interval;
  std::shared_ptr<const SensingInterest> interest;
  uint64_t generation = 0;
  size_t members = 0;
  bool org_scoped = false;
};

// What removing one member means for the registration.
struct MemberRemoval {
  enum class Kind : uint8_t { Register, Keep, Withdraw };

  Kind kind = Kind::Keep;
  std::shared_ptr<const SensingInterest> interest;  // Register and Withdraw
  Duration interval;                                // Register: the new interval

  static MemberRemoval keep() { return {}; }
};

class RegistrationTable {
 public:
  std::optional<RegistrationSnapshot> lookup(const RegistrationKey& key) const;
  MemberRemoval remove_member(const RegistrationKey& key, uint64_t member);
  // What `remove_member` would return now; changes nothing.
  MemberRemoval preview_member_removal(const RegistrationKey& key, uint64_t member) const;
  // Whether the key's registration lists `member`.
  bool has_member(const RegistrationKey& key, uint64_t member) const;
  // Removes the registration; whether there was one.
  bool remove(const RegistrationKey& key);
  // `Register` at the registration's current interval with its interest, whatever its generation;
  // none when the key has no registration. Changes nothing.
  std::optional<MemberRemoval> current_register(const RegistrationKey& key) const;
  // Adds `member` at `interval`, creating the registration (with `generation`) when absent; the
  // registration's interval falls to the member's when that is smaller. Returns the generation of
  // the registration the member is in.
  uint64_t add_member(const RegistrationKey& key, std::shared_ptr<const SensingInterest> interest, uint64_t member,
                      Duration interval, uint64_t generation, bool org_scoped);
  // A generation no registration of this table has had yet (never 0).
  uint64_t fresh_generation() { return next_generation_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Counted outside the mutex by the audience reconcile and member removal.
  std::atomic<uint64_t> reregistration_failed{0};
  std::atomic<uint64_t> refresh_deferred{0};
  std::atomic<uint64_t> registration_dropped{0};

 private:
  MemberRemoval decide(const RegistrationKey& key, uint64_t member, bool apply) const;

  std::atomic<uint64_t> next_generation_{0};
  mutable std::mutex mu_;
  mutable std::unordered_map<RegistrationKey, AudienceRegistration, wire::SipHasher> entries_;
};

}  // namespace qel::sensing
