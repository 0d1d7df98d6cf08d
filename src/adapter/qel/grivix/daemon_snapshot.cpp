/*
 * Encodes and parses the snapshot layout using fixed-offset field descriptors, each starting where
 * the previous one ends, so the header offsets follow from the field sizes alone. encode fills the
 * header through a raw pointer, then appends state, the bindings length and bytes, the flag and
 * the envelope. parse walks the same order over a shrinking span and refuses on any short read,
 * unknown flag, trailing byte or inconsistent head link.
 */
#include "src/adapter/qel/grivix/daemon_snapshot.hpp"

#include "src/adapter/qel/identity/derivation.hpp"
#include "wire/src/codec/fixed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

namespace qel::grivix {

namespace {

constexpr std::array<uint8_t, 4> kSnapshotMagic = {'C', 'D', 'S', '1'};
constexpr std::size_t kSnapshotLengthLen = 4;
constexpr std::size_t kSnapshotFlagLen = 1;
// Both variable lengths are stored as u32, so encode refuses anything larger instead of
// truncating.
constexpr uint64_t kSnapshotU32Max = std::numeric_limits<uint32_t>::max();

namespace snapshot_field {
inline constexpr wire::FixedBytes<4> magic{0};
inline constexpr wire::FixedInt<uint8_t> version{magic.end()};
inline constexpr wire::FixedBytes<identity::kEntityIdLen> entity_key{version.end()};
inline constexpr wire::FixedInt<uint64_t> through_seq{entity_key.end()};
// Only an offset: CausalLink stores and loads itself here, taking kCausalLinkLen bytes.
inline constexpr std::size_t head_link = through_seq.end();
inline constexpr wire::FixedInt<uint64_t> created_at_ns{head_link + lifecycle::kCausalLinkLen};
inline constexpr wire::FixedInt<uint32_t> state_len{created_at_ns.end()};
// 4+1+32+8+32+8 = 85, plus the 4-byte state_len gives 89, and 89+4+1 = 94.
static_assert(state_len.end() == kDaemonSnapshotHeaderLen);
static_assert(kDaemonSnapshotHeaderLen + kSnapshotLengthLen + kSnapshotFlagLen == kDaemonSnapshotMinLen);
}  // namespace snapshot_field

}  // namespace

std::optional<uint64_t> snapshot_created_at(std::span<const uint8_t> head) {
  // Needs 85 bytes, the end of created_at_ns (offset 77 plus 8).
  if (head.size() < snapshot_field::created_at_ns.end()) return std::nullopt;
  return snapshot_field::created_at_ns.load(head.data());
}

std::string SnapshotCapError::text() const {
  return fmt::format("snapshot exceeds wire-format cap (state_len={}, bindings_len={})", state_len, bindings_len);
}

bool operator==(const DaemonSnapshot& x, const DaemonSnapshot& y) {
  return x.bindings == y.bindings && std::ranges::equal(x.state.span(), y.state.span()) &&
         x.entity_key == y.entity_key && x.through_seq == y.through_seq && x.head_link == y.head_link &&
         x.created_at_ns == y.created_at_ns && x.identity_envelope == y.identity_envelope;
}

Result<std::vector<uint8_t>, SnapshotCapError> DaemonSnapshot::encode() const {
  // Both sizes are checked before anything is written, so a capped snapshot yields no bytes.
  if (state.size() > kSnapshotU32Max || bindings.size() > kSnapshotU32Max) return SnapshotCapError{state.size(), bindings.size()};
  // len is the final size: state 10 and bindings 3 without an envelope give 94+13 = 107.
  const std::size_t len = kDaemonSnapshotMinLen + state.size() + bindings.size() +
                          (identity_envelope ? identity::kIdentityEnvelopeLen : 0);
  // Sized to the header so the stores below write into existing bytes through h. h is not used
  // once the appends begin.
  std::vector<uint8_t> out(kDaemonSnapshotHeaderLen);
  out.reserve(len);
  uint8_t* h = out.data();
  snapshot_field::magic.store(h, kSnapshotMagic);
  snapshot_field::version.store(h, kDaemonSnapshotVersion);
  snapshot_field::entity_key.store(h, entity_key.bytes());
  snapshot_field::through_seq.store(h, through_seq);
  head_link.store(h + snapshot_field::head_link);
  snapshot_field::created_at_ns.store(h, created_at_ns);
  snapshot_field::state_len.store(h, static_cast<uint32_t>(state.size()));
  out.insert(out.end(), state.span().begin(), state.span().end());
  wire::append_le<uint32_t>(out, static_cast<uint32_t>(bindings.size()));
  out.insert(out.end(), bindings.begin(), bindings.end());
  out.push_back(identity_envelope ? 1 : 0);
  if (identity_envelope) {
    const auto envelope = identity_envelope->encode();
    out.insert(out.end(), envelope.begin(), envelope.end());
  }
  return out;
}

Result<DaemonSnapshot, SnapshotParseError> DaemonSnapshot::parse(std::span<const uint8_t> bytes) {
  const SnapshotParseError refused;
  const uint8_t* h = bytes.data();
  // Each field is read only after its own length check, so a short buffer is refused without
  // reading past it.
  if (bytes.size() < snapshot_field::magic.end() || !std::ranges::equal(snapshot_field::magic.view(h), kSnapshotMagic)) return refused;
  if (bytes.size() < snapshot_field::version.end() || snapshot_field::version.load(h) != kDaemonSnapshotVersion) return refused;
  if (bytes.size() < kDaemonSnapshotHeaderLen) return refused;

  std::span<const uint8_t> rest = bytes.subspan(kDaemonSnapshotHeaderLen);
  const uint32_t state_len = snapshot_field::state_len.load(h);
  // state_len comes from the input, and comparing it with the remaining bytes before first() keeps
  // an oversized length in bounds.
  if (rest.size() < state_len) return refused;
  const std::span<const uint8_t> state_bytes = rest.first(state_len);
  rest = rest.subspan(state_len);

  if (rest.size() < kSnapshotLengthLen) return refused;
  const uint32_t bindings_len = wire::load_le<uint32_t>(rest.data());
  rest = rest.subspan(kSnapshotLengthLen);
  if (rest.size() < bindings_len) return refused;
  const std::span<const uint8_t> bindings_bytes = rest.first(bindings_len);
  rest = rest.subspan(bindings_len);

  if (rest.size() < kSnapshotFlagLen) return refused;
  const uint8_t flag = rest[0];
  rest = rest.subspan(kSnapshotFlagLen);
  std::optional<identity::IdentityEnvelope> envelope;
  if (flag == 1) {
    // The envelope's first byte must equal the supported version before decode is tried.
    if (rest.size() < identity::kIdentityEnvelopeLen || rest[0] != identity::kIdentityEnvelopeVersion) return refused;
    auto decoded = identity::IdentityEnvelope::decode(rest.first(identity::kIdentityEnvelopeLen));
    if (!decoded) return refused;
    envelope = std::move(*decoded);
    rest = rest.subspan(identity::kIdentityEnvelopeLen);
  } else if (flag != 0) {
    return refused;
  }
  if (!rest.empty()) return refused;

  DaemonSnapshot out;
  out.entity_key = identity::EntityId(snapshot_field::entity_key.view(h));
  out.through_seq = snapshot_field::through_seq.load(h);
  out.head_link = lifecycle::CausalLink::load(h + snapshot_field::head_link);
  // A mismatch found here discards out, whose fields are only filled from the header.
  if (out.head_link.sequence != out.through_seq) return refused;
  if (identity::derive_origin_hash(out.entity_key) != out.head_link.origin_hash) return refused;

  out.created_at_ns = snapshot_field::created_at_ns.load(h);
  out.identity_envelope = std::move(envelope);
  // Empty state leaves out.state default-constructed instead of copying zero bytes.
  if (!state_bytes.empty()) out.state = wire::SharedBytes::copy_of(state_bytes);
  out.bindings.assign(bindings_bytes.begin(), bindings_bytes.end());
  return out;
}

}  // namespace qel::grivix
