/*
 * Encodes, decodes and signs the five subnet record kinds. Each byte offset is a named fixed-width
 * field, so the decoder and the encoders share one layout. Decoding picks the kind from the type
 * byte and checks the exact length for that kind, then the version, and only then reads fields, so
 * no load runs past the input. Encoding uses std::visit to pick one encode_one overload per kind;
 * the export policy alone is built from its signed body plus a type byte and the signature. The
 * signed message and the signature check both re-encode the record and keep only the bytes between
 * the type byte and the signature.
 */
#include "src/adapter/qel/subnet/auth_message.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/labels.hpp"

#include <algorithm>
#include <cstring>

namespace qel::subnet {
namespace {

// Every kind ends in a signature of this length, and the signed message drops exactly these
// trailing bytes.
constexpr std::size_t kSignatureLen = wire::kEd25519SignatureLen;

// The head every kind shares.
namespace head_field {
constexpr wire::FixedInt<uint8_t> type{0};
constexpr wire::FixedInt<uint8_t> version{1};
constexpr wire::FixedBytes<32> authority_id{2};
constexpr wire::FixedInt<uint32_t> subnet{34};
constexpr wire::FixedInt<uint32_t> topology_epoch{38};
constexpr wire::FixedBytes<32> signer{42};
// Ties the last head field to the shared 74-byte header length, so moving any head field fails the
// build instead of silently shifting every kind.
static_assert(signer.end() == kSubnetRecordHeaderLen);
}  // namespace head_field

namespace descriptor_field {
// Descriptor: a 16-byte body at 74 to 90, then the signature at 90 to 154.
constexpr wire::FixedBytes<16> body{74};
constexpr wire::FixedBytes<kSignatureLen> signature{90};
static_assert(signature.end() == kSubnetDescriptorLen);
}  // namespace descriptor_field

namespace gateway_field {
constexpr wire::FixedBytes<16> body_first{74};
constexpr wire::FixedBytes<32> body_second{90};
constexpr wire::FixedInt<uint64_t> not_before{122};
constexpr wire::FixedInt<uint64_t> not_after{130};
constexpr wire::FixedBytes<kSignatureLen> signature{138};
static_assert(signature.end() == kGatewayAdvertisementLen);
}  // namespace gateway_field

// An export policy: the entry count and the entries, then a tail whose offsets count from the end
// of the entries.
namespace export_field {
constexpr wire::FixedInt<uint8_t> count{74};
// Entries start right after the one-byte count, at offset 75, 8 bytes each.
constexpr std::size_t kEntriesAt = count.end();
constexpr std::size_t kEntryLen = 8;
// Entry `i`; entry `n` of a policy of `n` entries is where its tail starts.
constexpr wire::FixedInt<uint64_t> entry(std::size_t i) { return {kEntriesAt + kEntryLen * i}; }
}  // namespace export_field
namespace export_tail_field {
// Tail offsets are relative to the end of the entries. With n = 2 the tail starts at 75 + 16 = 91:
// policy_value at 91, not_before at 99, not_after at 107, and the signature at 115 to 179.
constexpr wire::FixedInt<uint64_t> policy_value{0};
constexpr wire::FixedInt<uint64_t> not_before{8};
constexpr wire::FixedInt<uint64_t> not_after{16};
constexpr wire::FixedBytes<kSignatureLen> signature{24};
// 75 + 88 = 163, the length of a policy with no entries.
static_assert(export_field::kEntriesAt + signature.end() == kExportPolicyMinLen);
}  // namespace export_tail_field

namespace subnet_floor_field {
constexpr wire::FixedInt<uint32_t> floor{74};
constexpr wire::FixedInt<uint64_t> sequence{78};
constexpr wire::FixedInt<uint64_t> reserved{86};
constexpr wire::FixedBytes<kSignatureLen> signature{94};
static_assert(signature.end() == kSubnetFloorRecordLen);
}  // namespace subnet_floor_field

namespace subject_floor_field {
constexpr wire::FixedBytes<32> subject{74};
// One byte at 106. The decoder accepts only 1 to 7, so a zero mask or any of bits 3 to 7 gives
// invalid_rights.
constexpr wire::FixedInt<uint8_t> rights{106};
constexpr wire::FixedInt<uint32_t> floor{107};
constexpr wire::FixedInt<uint64_t> sequence{111};
constexpr wire::FixedInt<uint64_t> reserved{119};
constexpr wire::FixedBytes<kSignatureLen> signature{127};
static_assert(signature.end() == kSubjectFloorRecordLen);
}  // namespace subject_floor_field

// The type and version bytes are not kept in the struct; the kind and kSubnetRecordVersion imply
// them.
void read_header(const uint8_t* p, SubnetRecordHeader& h) {
  namespace f = head_field;
  h.authority_id = f::authority_id.load(p);
  h.subnet = SubnetId(f::subnet.load(p));
  h.topology_epoch = f::topology_epoch.load(p);
  h.signer = f::signer.load(p);
}

// Always writes kSubnetRecordVersion. A decoded record therefore re-encodes to its input bytes
// only because the decoder refused any other version.
void write_header(uint8_t* p, uint8_t type, const SubnetRecordHeader& h) {
  namespace f = head_field;
  f::type.store(p, type);
  f::version.store(p, kSubnetRecordVersion);
  f::authority_id.store(p, h.authority_id);
  f::subnet.store(p, h.subnet.value());
  f::topology_epoch.store(p, h.topology_epoch);
  f::signer.store(p, h.signer);
}

// 163 + 8 n; for n = 16 this is 291 bytes, the largest policy.
std::size_t export_policy_len(std::size_t n) { return kExportPolicyMinLen + export_field::kEntryLen * n; }

// Where the tail of a policy of `n` entries starts.
std::size_t export_tail_at(std::size_t n) { return export_field::entry(n).offset; }

// The fixed-size kinds allocate their exact length zero-filled and store each field at its offset,
// so some field sets every output byte.
std::vector<uint8_t> encode_one(const SubnetDescriptor& r) {
  std::vector<uint8_t> out(kSubnetDescriptorLen);
  uint8_t* p = out.data();
  write_header(p, SubnetDescriptor::kType, r);
  descriptor_field::body.store(p, r.body);
  descriptor_field::signature.store(p, r.signature);
  return out;
}

std::vector<uint8_t> encode_one(const GatewayAdvertisement& r) {
  std::vector<uint8_t> out(kGatewayAdvertisementLen);
  uint8_t* p = out.data();
  namespace f = gateway_field;
  write_header(p, GatewayAdvertisement::kType, r);
  f::body_first.store(p, r.body_first);
  f::body_second.store(p, r.body_second);
  f::not_before.store(p, r.not_before);
  f::not_after.store(p, r.not_after);
  f::signature.store(p, r.signature);
  return out;
}

// Appends the type byte, then the 98 + 8 n signed body, then the 64-byte signature, giving 163 + 8
// n bytes, the size reserved.
std::vector<uint8_t> encode_one(const ExportPolicy& r) {
  std::vector<uint8_t> out;
  out.reserve(export_policy_len(r.entries.size()));
  out.push_back(ExportPolicy::kType);
  const std::vector<uint8_t> body = encode_export_policy_body(r);
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), r.signature.begin(), r.signature.end());
  return out;
}

std::vector<uint8_t> encode_one(const SubnetFloorRecord& r) {
  std::vector<uint8_t> out(kSubnetFloorRecordLen);
  uint8_t* p = out.data();
  namespace f = subnet_floor_field;
  write_header(p, SubnetFloorRecord::kType, r);
  f::floor.store(p, r.floor);
  f::sequence.store(p, r.sequence);
  f::reserved.store(p, r.reserved);
  f::signature.store(p, r.signature);
  return out;
}

std::vector<uint8_t> encode_one(const SubjectFloorRecord& r) {
  std::vector<uint8_t> out(kSubjectFloorRecordLen);
  uint8_t* p = out.data();
  namespace f = subject_floor_field;
  write_header(p, SubjectFloorRecord::kType, r);
  f::subject.store(p, r.subject);
  f::rights.store(p, r.rights);
  f::floor.store(p, r.floor);
  f::sequence.store(p, r.sequence);
  f::reserved.store(p, r.reserved);
  f::signature.store(p, r.signature);
  return out;
}

}  // namespace

// Returns invalid_format for an empty input, an unknown type, a length that does not fit the type,
// or a version other than 1. The second switch can therefore rely on the length.
Result<SubnetAuthMessage, SubnetRejectReason> decode_subnet_auth_message(std::span<const uint8_t> bytes) {
  using R = SubnetRejectReason;
  // Checked first because the type load reads byte 0.
  if (bytes.empty()) return Err{R::invalid_format};
  const uint8_t* p = bytes.data();
  const uint8_t type = head_field::type.load(p);
  const std::size_t len = bytes.size();
  switch (type) {
    case SubnetDescriptor::kType: if (len != kSubnetDescriptorLen) return Err{R::invalid_format}; break;
    case GatewayAdvertisement::kType: if (len != kGatewayAdvertisementLen) return Err{R::invalid_format}; break;
    // Only the minimum is known here; the exact length depends on the count byte and is checked
    // once that byte is read.
    case ExportPolicy::kType: if (len < kExportPolicyMinLen) return Err{R::invalid_format}; break;
    case SubnetFloorRecord::kType: if (len != kSubnetFloorRecordLen) return Err{R::invalid_format}; break;
    case SubjectFloorRecord::kType: if (len != kSubjectFloorRecordLen) return Err{R::invalid_format}; break;
    default: return Err{R::invalid_format};
  }
  // Byte 1 is in range: every length accepted above is at least 154.
  if (head_field::version.load(p) != kSubnetRecordVersion) return Err{R::invalid_format};

  switch (type) {
    case SubnetDescriptor::kType: {
      SubnetDescriptor r;
      read_header(p, r);
      r.body = descriptor_field::body.load(p);
      r.signature = descriptor_field::signature.load(p);
      return SubnetAuthMessage(std::move(r));
    }
    case GatewayAdvertisement::kType: {
      namespace f = gateway_field;
      GatewayAdvertisement r;
      read_header(p, r);
      r.body_first = f::body_first.load(p);
      r.body_second = f::body_second.load(p);
      r.not_before = f::not_before.load(p);
      r.not_after = f::not_after.load(p);
      // Equal times are refused too, so an accepted window is never empty.
      if (r.not_before >= r.not_after) return Err{R::invalid_validity_window};
      r.signature = f::signature.load(p);
      return SubnetAuthMessage(std::move(r));
    }
    case ExportPolicy::kType: {
      namespace f = export_tail_field;
      // The count is a full byte, so up to 255 can arrive. More than 16, or a length other than
      // 163 + 8 n (187 for n = 3), is invalid_format.
      const std::size_t n = export_field::count.load(p);
      if (n > kExportPolicyMaxEntries || len != export_policy_len(n)) return Err{R::invalid_format};
      ExportPolicy r;
      read_header(p, r);
      r.entries.reserve(n);
      for (std::size_t i = 0; i < n; ++i) r.entries.push_back(export_field::entry(i).load(p));
      const uint8_t* tail = p + export_tail_at(n);
      r.policy_value = f::policy_value.load(tail);
      r.not_before = f::not_before.load(tail);
      r.not_after = f::not_after.load(tail);
      if (r.not_before >= r.not_after) return Err{R::invalid_validity_window};
      r.signature = f::signature.load(tail);
      return SubnetAuthMessage(std::move(r));
    }
    case SubnetFloorRecord::kType: {
      namespace f = subnet_floor_field;
      SubnetFloorRecord r;
      read_header(p, r);
      r.floor = f::floor.load(p);
      r.sequence = f::sequence.load(p);
      r.reserved = f::reserved.load(p);
      r.signature = f::signature.load(p);
      return SubnetAuthMessage(std::move(r));
    }
    // Only SubjectFloorRecord reaches here, because the first switch rejected every other type.
    default: {
      namespace f = subject_floor_field;
      SubjectFloorRecord r;
      read_header(p, r);
      r.subject = f::subject.load(p);
      r.rights = f::rights.load(p);
      if (r.rights < 1 || r.rights > 7) return Err{R::invalid_rights};
      r.floor = f::floor.load(p);
      r.sequence = f::sequence.load(p);
      r.reserved = f::reserved.load(p);
      r.signature = f::signature.load(p);
      return SubnetAuthMessage(std::move(r));
    }
  }
}

std::vector<uint8_t> encode_subnet_auth_message(const SubnetAuthMessage& message) {
  // The overload is chosen by the kind the variant holds.
  return std::visit([](const auto& r) { return encode_one(r); }, message);
}

std::vector<uint8_t> encode_export_policy_body(const ExportPolicy& policy) {
  const std::size_t n = policy.entries.size();
  // n must fit the one-byte count and the decoder's limit of 16; a longer list goes to bug instead
  // of being encoded.
  if (n > kExportPolicyMaxEntries) bug("export policy with {} entries (at most {})", n, kExportPolicyMaxEntries);
  // The header writer works on a whole record; write one and drop the type byte.
  namespace f = export_tail_field;
  // Sized to end where the signature would start: 75 + 8 n + 24 = 99 + 8 n bytes, type byte
  // included.
  std::vector<uint8_t> out(export_tail_at(n) + f::signature.offset);
  uint8_t* p = out.data();
  write_header(p, ExportPolicy::kType, policy);
  export_field::count.store(p, static_cast<uint8_t>(n));
  for (std::size_t i = 0; i < n; ++i) export_field::entry(i).store(p, policy.entries[i]);
  uint8_t* tail = p + export_tail_at(n);
  f::policy_value.store(tail, policy.policy_value);
  f::not_before.store(tail, policy.not_before);
  f::not_after.store(tail, policy.not_after);
  // Dropping byte 0 leaves 98 + 8 n bytes starting at the version byte. That is the same span
  // subnet_record_signed_message cuts from the full record.
  out.erase(out.begin() + head_field::type.offset);
  return out;
}

std::string_view subnet_record_label(const SubnetAuthMessage& message) {
  // The indexes follow the order of the SubnetAuthMessage variant; reordering that variant changes
  // the label each kind is signed under.
  switch (message.index()) {
    case 0: return wire::labels::kSubnetDescriptor;
    case 1: return wire::labels::kSubnetGateway;
    case 2: return wire::labels::kSubnetExportPolicy;
    case 3: return wire::labels::kSubnetFloor;
    default: return wire::labels::kSubnetSubjectFloor;
  }
}

// For a subnet descriptor this gives the label followed by 154 - 1 - 64 = 89 bytes: the record
// from its version byte up to its signature.
std::vector<uint8_t> subnet_record_signed_message(const SubnetAuthMessage& message) {
  const std::string_view label = subnet_record_label(message);
  const std::vector<uint8_t> wire_bytes = encode_subnet_auth_message(message);
  std::vector<uint8_t> out;
  out.reserve(label.size() + wire_bytes.size() - head_field::type.size - kSignatureLen);
  out.insert(out.end(), label.begin(), label.end());
  out.insert(out.end(), wire_bytes.begin() + head_field::version.offset, wire_bytes.end() - kSignatureLen);
  return out;
}

// Re-encodes the record, so the check covers every decoded field and the implied version. It
// proves only that the header's signer key signed them.
bool subnet_record_signature_valid(const SubnetAuthMessage& message) {
  const std::vector<uint8_t> signed_bytes = subnet_record_signed_message(message);
  const SubnetRecordHeader& h = subnet_record_header(message);
  const Signature& sig = std::visit([](const auto& r) -> const Signature& { return r.signature; }, message);
  return wire::ed25519_verify_strict(h.signer, signed_bytes, sig);
}

// The reference points into the record the variant holds and is valid only while `message` is.
const SubnetRecordHeader& subnet_record_header(const SubnetAuthMessage& message) {
  return std::visit([](const auto& r) -> const SubnetRecordHeader& { return r; }, message);
}

// The 32-byte authority id, then the epoch at 32 and the subnet at 36, both little-endian. Records
// of every kind with the same authority, epoch and subnet share one key.
SubnetRecordKey subnet_record_key(const AuthorityId& authority, uint32_t epoch, SubnetId subnet) {
  SubnetRecordKey k{};
  std::memcpy(k.data(), authority.data(), 32);
  wire::store_le<uint32_t>(k.data() + 32, epoch);
  wire::store_le<uint32_t>(k.data() + 36, subnet.value());
  return k;
}

}  // namespace qel::subnet
