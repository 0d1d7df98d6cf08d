/*
 * Builds sensing messages from an interest and reopens received ones. The builders copy the
 * interest into a message with its constraints encoded, committed to and keyed; only the kind
 * number, and for kind 4 the owner certificate, differ between them. Opening reverses this: it
 * bounds and strictly decodes the constraints, recomputes the commitment over the carried bytes
 * and the interest key over the rebuilt interest, and refuses on any difference, moving the
 * rejection counters on the way. The scope check adds a kind filter and, for kind 4, the rule that
 * the target is the addressed node.
 */
#include "src/adapter/qel/behavior/sensing/commitment.hpp"

#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/blake3.hpp"
#include "wire/src/labels.hpp"
#include "wire/src/utf8.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace qel::sensing {

namespace {

using Code = ConstraintsError::Code;

// Commitment and interest key are derived from the same interest the other fields are copied from,
// so a receiver's recomputation compares against what the sender built.
SensingMessage fill(const SensingInterest& interest, uint8_t kind, uint64_t node, Duration c, Duration d) {
  SensingMessage m;
  m.kind = kind;
  m.node = node;
  m.name = interest.name;
  m.constraints_bytes = interest.constraints.encode();
  m.constraints_commitment = constraints_commitment(m.constraints_bytes);
  m.duration_a = interest.duration_a;
  m.duration_b = interest.duration_b;
  m.target = interest.target;
  m.count = interest.count;
  m.owner_root = interest.owner_root;
  m.interest_key = sensing_interest_key(interest);
  m.duration_c = c;
  m.duration_d = d;
  return m;
}

// The strict decoding of canonical constraints bytes (length already checked).
Result<SensingConstraints, ConstraintsError> decode_constraints(std::span<const uint8_t> bytes) {
  // A four-byte entry count comes first. Example: 01 00 00 00, then key length 1 and 'a', then
  // value length 0, is 13 bytes and decodes to one entry, a mapped to an empty value.
  if (bytes.size() < 4) return ConstraintsError{Code::Truncated};
  const uint32_t count = wire::load_le<uint32_t>(bytes.data());
  size_t pos = 4;
  SensingConstraints out;
  const std::string* previous = nullptr;
  // A huge count cannot run long: each entry needs at least eight bytes of lengths, so reading
  // stops with Truncated once the bytes run out.
  for (uint32_t i = 0; i < count; ++i) {
    auto key = read_length_prefixed_text(bytes, pos);
    if (!key) return key.error();
    auto value = read_length_prefixed_text(bytes, pos);
    if (!value) return value.error();
    if (previous) {
      // Byte-wise comparison with the previous key: equal is DuplicateKey, smaller is OutOfOrder,
      // so only strictly ascending keys pass.
      const int c = key->compare(*previous);
      if (c == 0) return ConstraintsError{Code::DuplicateKey};
      if (c < 0) return ConstraintsError{Code::OutOfOrder};
    }
    // Keys arrive ascending, so each goes in at the end.
    const auto it = out.entries.emplace_hint(out.entries.end(), std::move(*key), std::move(*value));
    previous = &it->first;
  }
  // Every byte must be consumed; anything after the last entry is TrailingBytes, which leaves one
  // accepted encoding per set of constraints.
  if (pos != bytes.size()) return ConstraintsError{Code::TrailingBytes};
  return out;
}

}  // namespace

std::string ConstraintsError::text() const {
  switch (code) {
    case Code::TooLong: return fmt::format("constraints of {} bytes are too long (max {})", length, kMaxConstraintsLen);
    case Code::Truncated: return "constraints truncated";
    case Code::TrailingBytes: return "bytes remain after the constraints";
    case Code::OutOfOrder: return "constraint keys out of order";
    case Code::DuplicateKey: return "duplicate constraint key";
    case Code::InvalidUtf8: return "constraint key or value is not UTF-8";
    case Code::CommitmentMismatch: return "constraints commitment does not match";
    case Code::NotAnInterest: return "the message carries no interest";
    case Code::KeyMismatch: return "interest key does not match the interest";
    case Code::NotScoped: return "the message is not organisation-scoped";
    case Code::TargetNotAddressee: return "the scoped interest does not target the addressed node";
  }
  return "interest message refused";
}

Key32 constraints_commitment(std::span<const uint8_t> constraints_bytes) {
  return wire::blake3_derive_key(wire::labels::kSensingConstraints, constraints_bytes);
}

SensingMessage interest_message(const SensingInterest& interest, uint64_t node, Duration duration_c, Duration duration_d) {
  return fill(interest, 1, node, duration_c, duration_d);
}

SensingMessage relay_interest_message(const SensingInterest& interest, uint64_t node, Duration duration_c,
                                      Duration duration_d) {
  return fill(interest, 0, node, duration_c, duration_d);
}

SensingMessage org_interest_message(const SensingInterest& interest, uint64_t node, Duration duration_c,
                                    Duration duration_d, const OwnerCertBytes& owner_cert) {
  // Kind 4 is the only form that attaches an owner certificate; the interest's target is not
  // checked here.
  SensingMessage m = fill(interest, 4, node, duration_c, duration_d);
  m.owner_cert = owner_cert;
  return m;
}

Result<std::string, ConstraintsError> read_length_prefixed_text(std::span<const uint8_t> bytes, size_t& pos) {
  // Subtracting before comparing keeps the bound checks from wrapping, given `pos` is at most the
  // size, as the decoder keeps it; the length is compared against what remains rather than added
  // to `pos`.
  if (bytes.size() - pos < 4) return ConstraintsError{Code::Truncated};
  const uint32_t len = wire::load_le<uint32_t>(bytes.data() + pos);
  if (bytes.size() - pos - 4 < len) return ConstraintsError{Code::Truncated};
  const std::string_view text(reinterpret_cast<const char*>(bytes.data() + pos + 4), len);
  if (!wire::is_valid_utf8(text)) return ConstraintsError{Code::InvalidUtf8};
  // `pos` moves only after the UTF-8 check passes, so a failed read leaves it where it was.
  pos += 4 + static_cast<size_t>(len);
  return std::string(text);
}

Result<SensingInterest, ConstraintsError> open_interest_message(const SensingMessage& m, SensingStats& stats) {
  // Checked before `refuse` is defined, so a message without an interest moves no counter.
  if (!m.carries_interest()) return ConstraintsError{Code::NotAnInterest};
  auto refuse = [&](ConstraintsError e) {
    stats.constraints_rejected.fetch_add(1, std::memory_order_relaxed);
    // A commitment mismatch counts as both a constraints rejection and a binding rejection.
    if (e.code == Code::CommitmentMismatch) stats.binding_rejected.fetch_add(1, std::memory_order_relaxed);
    return e;
  };
  // The length is checked before decoding, bounding the work done on any received message.
  if (m.constraints_bytes.size() > kMaxConstraintsLen) return refuse({Code::TooLong, m.constraints_bytes.size()});
  auto constraints = decode_constraints(m.constraints_bytes);
  if (!constraints) return refuse(constraints.error());
  // Only canonical bytes decode, so the commitment of the carried bytes is that of the map.
  if (constraints_commitment(m.constraints_bytes) != m.constraints_commitment) return refuse({Code::CommitmentMismatch});
  SensingInterest interest{
      .name = m.name,
      .constraints = std::move(*constraints),
      .duration_a = m.duration_a,
      .duration_b = m.duration_b,
      .target = m.target,
      .count = m.count,
      .owner_root = m.owner_root,
  };
  // A key mismatch counts only as a binding rejection, since the constraints themselves decoded
  // and matched their commitment.
  if (sensing_interest_key(interest) != m.interest_key) {
    stats.binding_rejected.fetch_add(1, std::memory_order_relaxed);
    return ConstraintsError{Code::KeyMismatch};
  }
  return interest;
}

Result<ScopedInterest, ConstraintsError> check_sensing_scope(const SensingMessage& m, SensingStats& stats) {
  // Only kinds 3 and 4 are accepted; any other kind is refused before opening, without touching
  // the counters.
  if (m.kind != 3 && m.kind != 4) return ConstraintsError{Code::NotScoped};
  auto interest = open_interest_message(m, stats);
  if (!interest) return interest.error();
  const bool scoped = m.kind == 4;
  // Only kind 4 must target the addressed node exactly; kind 3 passes with any target.
  if (scoped && !interest->target.eq_canonical(SensingTarget::for_node(m.node))) {
    return ConstraintsError{Code::TargetNotAddressee};
  }
  return ScopedInterest{
      .scoped = scoped,
      .node = m.node,
      .duration_c = m.duration_c,
      .duration_d = m.duration_d,
      .interest = std::move(*interest),
      .owner_cert = &m.owner_cert,
  };
}

std::optional<SensingMessage> registration_interest_message(const InterestRegistration& r) {
  if (!r.present || r.org_scoped) return std::nullopt;
  return interest_message(r.interest, r.node, r.duration_c, r.duration_d);
}

}  // namespace qel::sensing
