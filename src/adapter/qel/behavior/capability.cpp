/*
 * Serialises and parses capability announcements and checks their signature and owner certificate.
 * `write` builds both the full JSON form and the signed transcript from one code path, emitting
 * members in `kFields` order. `read` parses strict JSON, maps members to field indices through
 * `struct_fields`, passes each present value to `read_field`, then caps the three allowed lists.
 * `verify_signature` recomputes the transcript from the parsed values, so what is checked never
 * depends on the received spelling, and `verified_owner` chains the certificate checks on top of a
 * signature result the caller supplies.
 */
#include "src/adapter/qel/behavior/capability.hpp"

#include "src/adapter/qel/identity/derivation.hpp"
#include "src/adapter/qel/identity/owner_cert.hpp"
#include "src/json/strict_json.hpp"
#include "src/json/writer.hpp"
#include "wire/src/hex.hpp"

#include <fmt/format.h>

#include <array>

namespace qel::behavior {
namespace {

using json::DecodeError;
using json::Value;

// Field order: the order of members in the JSON text and of elements in the positional form.
enum Field : std::size_t {
  // The enumerator values index both `kFields` and the pointer array that `struct_fields` returns,
  // so the two must list fields in the same order.
  kNodeId,
  kEntityId,
  kVersion,
  kTimestampNs,
  kTtlSecs,
  kCapabilities,
  kSignature,
  kHopCount,
  kReflexAddr,
  kAllowedNodes,
  kAllowedSubnets,
  kAllowedGroups,
  kOwnerCert,
  kNoisePubkey,
  kRtcBootstrap,
  kRtcAddr,
  kRtcStunAddr,
  // Used as the array size, so adding a field means adding its name to `kFields` and a case to
  // `read_field`.
  kFieldCount,
};

constexpr std::array<std::string_view, kFieldCount> kFields = {
    "node_id",       "entity_id",      "version",        "timestamp_ns", "ttl_secs",    "capabilities",
    "signature",     "hop_count",      "reflex_addr",    "allowed_nodes", "allowed_subnets", "allowed_groups",
    "owner_cert",    "noise_pubkey",   "rtc_bootstrap",  "rtc_addr",     "rtc_stun_addr",
};
// `kCapabilities` is 5, so the first six fields, node_id through capabilities, are the required
// ones, and a positional array needs at least six values.
constexpr std::size_t kRequiredFields = kCapabilities + 1;

// ---- writing ----

void write_addr(json::Writer& w, std::string_view key, const std::optional<wire::SocketAddr>& addr) {
  // An absent address writes neither the key nor a value, so the member is simply left out.
  if (!addr) return;
  w.key(key);
  w.string(addr->text());
}

void write_text(json::Writer& w, std::string_view key, const std::optional<std::string>& text) {
  if (!text) return;
  w.key(key);
  w.string(*text);
}

template <std::size_t N>
void write_byte_arrays(json::Writer& w, std::string_view key, const std::vector<std::array<uint8_t, N>>& list) {
  // An empty list is left out entirely rather than written as an empty array.
  if (list.empty()) return;
  w.key(key);
  w.begin_array();
  for (const auto& item : list) w.byte_array(item);
  w.end_array();
}

// The JSON form; the transcript leaves out "signature" and "hop_count".
std::string write(const CapabilityAnnouncement& a, bool transcript) {
  // The reserve only avoids early regrowth; longer output still grows normally.
  std::string out;
  out.reserve(512);
  json::Writer w(out);
  w.begin_object();
  w.key(kFields[kNodeId]);
  w.number(a.node_id);
  w.key(kFields[kEntityId]);
  w.hex(a.entity_id.bytes());
  w.key(kFields[kVersion]);
  w.number(a.version);
  w.key(kFields[kTimestampNs]);
  w.number(a.timestamp_ns);
  w.key(kFields[kTtlSecs]);
  w.number(a.ttl_secs);
  w.key(kFields[kCapabilities]);
  write_capability_set_json(w, a.capabilities);
  // The transcript skips signature and hop count, so a relay that raises the hop count leaves the
  // signed bytes unchanged.
  if (!transcript) {
    if (a.signature) {
      w.key(kFields[kSignature]);
      w.hex(*a.signature);
    }
    // A hop count of 0 is never written, and reading an absent hop count gives back 0, so the
    // value survives a round trip.
    if (a.hop_count != 0) {
      w.key(kFields[kHopCount]);
      w.number(a.hop_count);
    }
  }
  write_addr(w, kFields[kReflexAddr], a.reflex_addr);
  if (!a.allowed_nodes.empty()) {
    w.key(kFields[kAllowedNodes]);
    w.begin_array();
    for (const uint64_t n : a.allowed_nodes) w.number(n);
    w.end_array();
  }
  write_byte_arrays(w, kFields[kAllowedSubnets], a.allowed_subnets);
  write_byte_arrays(w, kFields[kAllowedGroups], a.allowed_groups);
  if (a.owner_cert) {
    w.key(kFields[kOwnerCert]);
    w.hex(a.owner_cert->encode());
  }
  if (a.noise_pubkey) {
    w.key(kFields[kNoisePubkey]);
    w.byte_array(*a.noise_pubkey);
  }
  write_text(w, kFields[kRtcBootstrap], a.rtc_bootstrap);
  write_addr(w, kFields[kRtcAddr], a.rtc_addr);
  write_text(w, kFields[kRtcStunAddr], a.rtc_stun_addr);
  w.end_object();
  // The signature covers this exact re-serialisation, so a writer failure is treated as a
  // programming error rather than a recoverable one.
  if (!w.complete()) {
    bug("the announcement JSON writer must stay infallible: it signs a re-serialisation, so a writer that can "
        "fail means the signed transcript must be redesigned");
  }
  return out;
}

// ---- reading ----

Status<DecodeError> read_entity_id(const Value& v, identity::EntityId& out) {
  // `read_string` rejects anything that is not a JSON string and reports that value's offset.
  auto text = json::read_string(v);
  if (!text) return text.error();
  auto id = identity::deserialize_entity_id_hex(*text);
  // The identity decoder's text is wrapped with the offset of the offending value.
  if (!id) return DecodeError{id.error(), v.offset};
  out = *id;
  return Unit{};
}

Status<DecodeError> read_signature(const Value& v, std::optional<wire::Ed25519Signature>& out) {
  auto text = json::read_string(v);
  if (!text) return text.error();
  auto bytes = wire::hex_decode(*text);
  if (!bytes) return DecodeError{bytes.error().text(), v.offset};
  // A hex string that decodes to any length other than 64 bytes fails, even when the hex itself is
  // well formed.
  if (bytes->size() != wire::kEd25519SignatureLen) return DecodeError{"signature must be 64 bytes", v.offset};
  wire::Ed25519Signature sig{};
  std::copy(bytes->begin(), bytes->end(), sig.begin());
  out = sig;
  return Unit{};
}

Status<DecodeError> read_addr(const Value& v, std::optional<wire::SocketAddr>& out) {
  // The type check happens here because the address parser takes the raw string directly.
  if (v.type != Value::Type::String) return json::invalid_type(v, "socket address");
  auto addr = wire::SocketAddr::parse(v.string);
  if (!addr) return DecodeError{"invalid socket address syntax", v.offset};
  out = *addr;
  return Unit{};
}

Status<DecodeError> read_text(const Value& v, std::optional<std::string>& out) {
  auto text = json::read_string(v);
  if (!text) return text.error();
  out = std::string(*text);
  return Unit{};
}

Status<DecodeError> read_nodes(const Value& v, std::vector<uint64_t>& out) {
  if (v.type != Value::Type::Array) return json::invalid_type(v, "a sequence");
  // Items are appended one by one, so a failure partway leaves the earlier ones in `out`, but the
  // whole read fails in that case anyway.
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    auto n = json::read_u64(item);
    if (!n) return n.error();
    out.push_back(*n);
  }
  return Unit{};
}

template <std::size_t N>
Status<DecodeError> read_byte_arrays(const Value& v, std::vector<std::array<uint8_t, N>>& out) {
  if (v.type != Value::Type::Array) return json::invalid_type(v, "a sequence");
  // Sized first so each element can be filled in place; `read_byte_array` decides how far each
  // element must match its N bytes.
  out.resize(v.items.size());
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    if (auto read = json::read_byte_array(v.items[i], out[i]); !read) return read.error();
  }
  return Unit{};
}

Status<DecodeError> read_owner_cert(const Value& v, std::optional<identity::OrgCert>& out) {
  auto text = json::read_string(v);
  if (!text) return text.error();
  auto cert = identity::deserialize_owner_cert(*text);
  if (!cert) return DecodeError{cert.error(), v.offset};
  out = *cert;
  return Unit{};
}

// Copies a successful result into its field, or passes the decoding error through unchanged.
template <typename T>
Status<DecodeError> read_into(const Result<T, DecodeError>& r, T& out) {
  if (!r) return r.error();
  out = *r;
  return Unit{};
}

// The first switch covers fields whose values are never null-tolerant, so a null "hop_count" or
// null list reaches a reader that rejects it. Only the fields in the second switch accept null as
// absent.
Status<DecodeError> read_field(std::size_t field, const Value& v, CapabilityAnnouncement& a) {
  switch (field) {
    case kNodeId: return read_into(json::read_u64(v), a.node_id);
    case kEntityId: return read_entity_id(v, a.entity_id);
    case kVersion: return read_into(json::read_u64(v), a.version);
    case kTimestampNs: return read_into(json::read_u64(v), a.timestamp_ns);
    // `read_u32` rejects a value above the 32-bit range instead of truncating it.
    case kTtlSecs: return read_into(json::read_u32(v), a.ttl_secs);
    case kCapabilities: {
      auto set = CapabilitySet::deserialize(v);
      if (!set) return set.error();
      a.capabilities = std::move(*set);
      return Unit{};
    }
    case kHopCount: return read_into(json::read_u8(v), a.hop_count);
    case kAllowedNodes: return read_nodes(v, a.allowed_nodes);
    case kAllowedSubnets: return read_byte_arrays(v, a.allowed_subnets);
    case kAllowedGroups: return read_byte_arrays(v, a.allowed_groups);
    default: break;
  }
  // The optional members, where null stands for absent.
  if (v.type == Value::Type::Null) return Unit{};
  switch (field) {
    case kSignature: return read_signature(v, a.signature);
    case kReflexAddr: return read_addr(v, a.reflex_addr);
    case kOwnerCert: return read_owner_cert(v, a.owner_cert);
    case kNoisePubkey: {
      std::array<uint8_t, 32> key{};
      if (auto read = json::read_byte_array(v, key); !read) return read.error();
      a.noise_pubkey = key;
      return Unit{};
    }
    case kRtcBootstrap: return read_text(v, a.rtc_bootstrap);
    case kRtcAddr: return read_addr(v, a.rtc_addr);
    case kRtcStunAddr: return read_text(v, a.rtc_stun_addr);
    default: break;
  }
  // Every index below `kFieldCount` has a case in one of the two switches, so this line is reached
  // only if a new field is added without a reader.
  bug("announcement field {} has no reader", field);
}

Result<CapabilityAnnouncement, DecodeError> read(std::string_view text) {
  // Repeated keys are kept by the parser: a repeated member of the record fails below, one inside
  // the metadata map keeps its later value, one inside a skipped member is skipped with it.
  auto tree = json::parse_strict_json(text, json::DuplicateKeys::Keep);
  if (!tree) return tree.error();
  // Yields one pointer per field in `kFields` order, null where the member is absent. Unknown
  // members are skipped, and a missing required member or a repeated known member fails here.
  auto fields = json::struct_fields(*tree, "CapabilityAnnouncement", kFields, kRequiredFields,
                                    json::UnknownFields::Skip);
  if (!fields) return fields.error();
  CapabilityAnnouncement a;
  // Fields are read in index order, not text order, so when several fields are invalid the
  // lowest-indexed one decides the error.
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (const Value* v = (*fields)[i]) {
      if (auto read = read_field(i, *v, a); !read) return read.error();
    }
  }
  // A list is checked only after its whole content has been read. The offset dereference is
  // reached only for a present list, because an absent one has size 0. For example, 65 allowed
  // nodes give "allowed_nodes has 65 entries (max 64)".
  const auto too_long = [&](std::size_t field, std::size_t n) -> std::optional<DecodeError> {
    if (n <= kMaxAllowedEntries) return std::nullopt;
    return DecodeError{fmt::format("{} has {} entries (max {})", kFields[field], n, kMaxAllowedEntries),
                       (*fields)[field]->offset};
  };
  if (auto e = too_long(kAllowedNodes, a.allowed_nodes.size())) return *e;
  if (auto e = too_long(kAllowedSubnets, a.allowed_subnets.size())) return *e;
  if (auto e = too_long(kAllowedGroups, a.allowed_groups.size())) return *e;
  return a;
}

}  // namespace

// The full JSON form: `write` with transcript false keeps signature and hop count.
std::string CapabilityAnnouncement::to_json() const { return write(*this, false); }

// The transcript: `write` with transcript true, the same member order minus those two members.
std::string CapabilityAnnouncement::signed_payload() const { return write(*this, true); }

std::optional<CapabilityAnnouncement> CapabilityAnnouncement::from_json(std::string_view text) {
  auto a = read(text);
  // The decoding error is discarded here; `parse` is the variant that keeps it.
  if (!a) return std::nullopt;
  return std::move(*a);
}

std::optional<CapabilityAnnouncement> CapabilityAnnouncement::from_json(std::span<const uint8_t> bytes) {
  // Reinterprets the bytes as text without copying or checking UTF-8; the strict parser then
  // judges the text.
  return from_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<CapabilityAnnouncement, std::string> CapabilityAnnouncement::parse(std::string_view text) {
  auto a = read(text);
  // `detail` receives the original text, presumably so the error can be placed by its offset.
  if (!a) return a.error().detail(text);
  return std::move(*a);
}

SignatureCheck CapabilityAnnouncement::verify_signature() const {
  // An unsigned announcement reports NotVerified, the same result as a bad signature.
  if (!signature) return SignatureCheck::NotVerified;
  const std::string transcript = signed_payload();
  // The key check comes before verification, so a signature made with a key that is not a curve
  // point reports InvalidKey instead of NotVerified.
  if (!wire::ed25519_point_decodes(entity_id.bytes())) return SignatureCheck::InvalidKey;
  const auto* message = reinterpret_cast<const uint8_t*>(transcript.data());
  // Verifies over the transcript rebuilt from the parsed fields, never the received bytes.
  return wire::ed25519_verify_strict(entity_id.bytes(), std::span<const uint8_t>(message, transcript.size()), *signature)
             ? SignatureCheck::Verified
             : SignatureCheck::NotVerified;
}

std::optional<identity::OwnerBinding> CapabilityAnnouncement::verified_owner(bool signature_verified,
                                                                             const identity::FloorMap* floors,
                                                                             uint64_t now) const {
  // The owner binding depends on a verified signature supplied by the caller; this function does
  // not verify it.
  if (!owner_cert || !signature_verified) return std::nullopt;
  const identity::OrgCert& cert = *owner_cert;
  // The certificate must name this announcement's own entity as subject, so a certificate copied
  // from another node is refused.
  if (cert.subject != entity_id) return std::nullopt;
  if (node_id != identity::derive_node_id(entity_id)) return std::nullopt;
  // Window, organisation key and strict signature; then the time, without skew.
  if (!identity::verify_org_cert(cert)) return std::nullopt;
  // A skew of 0 means `now` must fall inside the certificate window with no tolerance either side.
  if (!identity::check_cert_window(cert, 0, now)) return std::nullopt;
  if (floors != nullptr) {
    const auto it = floors->find(identity::FloorKey{cert.org, cert.subject});
    // Only a generation strictly below the floor is refused. With a floor of 4, generation 4
    // passes and generation 3 gives nothing; an organisation and subject with no floor entry pass.
    if (it != floors->end() && cert.generation < it->second) return std::nullopt;
  }
  return identity::OwnerBinding{cert.org, entity_id, cert.generation};
}

std::optional<identity::OwnerBinding> CapabilityAnnouncement::verified_owner(bool signature_verified,
                                                                             const identity::FloorMap* floors,
                                                                             const Clock& clock) const {
  // Converts the clock's wall time to whole Unix seconds and delegates to the `now` overload.
  return verified_owner(signature_verified, floors, identity::unix_seconds(clock.wall()));
}

}  // namespace qel::behavior
