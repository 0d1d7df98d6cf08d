#include "src/adapter/qel/subnet/auth_message.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/labels.hpp"

#include <algorithm>
#include <cstring>

namespace qel::subnet {
namespace {

using wire::load_le;
using wire::store_le;

template <std::size_t N>
std::array<uint8_t, N> take(const uint8_t* p) {
  std::array<uint8_t, N> out;
  std::memcpy(out.data(), p, N);
  return out;
}

template <std::size_t N>
void put(uint8_t* p, const std::array<uint8_t, N>& a) {
  std::memcpy(p, a.data(), N);
}

void read_header(const uint8_t* p, SubnetRecordHeader& h) {
  h.authority_id = take<32>(p + 2);
  h.subnet = SubnetId(load_le<uint32_t>(p + 34));
  h.topology_epoch = load_le<uint32_t>(p + 38);
  h.signer = take<32>(p + 42);
}

void write_header(uint8_t* p, uint8_t type, const SubnetRecordHeader& h) {
  p[0] = type;
  p[1] = kSubnetRecordVersion;
  put(p + 2, h.authority_id);
  store_le<uint32_t>(p + 34, h.subnet.value());
  store_le<uint32_t>(p + 38, h.topology_epoch);
  put(p + 42, h.signer);
}

std::size_t export_policy_len(std::size_t n) { return kExportPolicyMinLen + 8 * n; }

std::vector<uint8_t> encode_one(const SubnetDescriptor& r) {
  std::vector<uint8_t> out(kSubnetDescriptorLen);
  uint8_t* p = out.data();
  write_header(p, SubnetDescriptor::kType, r);
  put(p + 74, r.body);
  put(p + 90, r.signature);
  return out;
}

std::vector<uint8_t> encode_one(const GatewayAdvertisement& r) {
  std::vector<uint8_t> out(kGatewayAdvertisementLen);
  uint8_t* p = out.data();
  write_header(p, GatewayAdvertisement::kType, r);
  put(p + 74, r.body_first);
  put(p + 90, r.body_second);
  store_le<uint64_t>(p + 122, r.not_before);
  store_le<uint64_t>(p + 130, r.not_after);
  put(p + 138, r.signature);
  return out;
}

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
  write_header(p, SubnetFloorRecord::kType, r);
  store_le<uint32_t>(p + 74, r.floor);
  store_le<uint64_t>(p + 78, r.sequence);
  store_le<uint64_t>(p + 86, r.reserved);
  put(p + 94, r.signature);
  return out;
}

std::vector<uint8_t> encode_one(const SubjectFloorRecord& r) {
  std::vector<uint8_t> out(kSubjectFloorRecordLen);
  uint8_t* p = out.data();
  write_header(p, SubjectFloorRecord::kType, r);
  put(p + 74, r.subject);
  p[106] = r.rights;
  store_le<uint32_t>(p + 107, r.floor);
  store_le<uint64_t>(p + 111, r.sequence);
  store_le<uint64_t>(p + 119, r.reserved);
  put(p + 127, r.signature);
  return out;
}

}  // namespace

Result<SubnetAuthMessage, SubnetRejectReason> decode_subnet_auth_message(std::span<const uint8_t> bytes) {
  using R = SubnetRejectReason;
  if (bytes.empty()) return Err{R::invalid_format};
  const uint8_t type = bytes[0];
  const std::size_t len = bytes.size();
  switch (type) {
    case 1: if (len != kSubnetDescriptorLen) return Err{R::invalid_format}; break;
    case 2: if (len != kGatewayAdvertisementLen) return Err{R::invalid_format}; break;
    case 3: if (len < kExportPolicyMinLen) return Err{R::invalid_format}; break;
    case 4: if (len != kSubnetFloorRecordLen) return Err{R::invalid_format}; break;
    case 5: if (len != kSubjectFloorRecordLen) return Err{R::invalid_format}; break;
    default: return Err{R::invalid_format};
  }
  const uint8_t* p = bytes.data();
  if (p[1] != kSubnetRecordVersion) return Err{R::invalid_format};

  switch (type) {
    case 1: {
      SubnetDescriptor r;
      read_header(p, r);
      r.body = take<16>(p + 74);
      r.signature = take<64>(p + 90);
      return SubnetAuthMessage(std::move(r));
    }
    case 2: {
      GatewayAdvertisement r;
      read_header(p, r);
      r.body_first = take<16>(p + 74);
      r.body_second = take<32>(p + 90);
      r.not_before = load_le<uint64_t>(p + 122);
      r.not_after = load_le<uint64_t>(p + 130);
      if (r.not_before >= r.not_after) return Err{R::invalid_validity_window};
      r.signature = take<64>(p + 138);
      return SubnetAuthMessage(std::move(r));
    }
    case 3: {
      const std::size_t n = p[74];
      if (n > kExportPolicyMaxEntries || len != export_policy_len(n)) return Err{R::invalid_format};
      ExportPolicy r;
      read_header(p, r);
      r.entries.reserve(n);
      for (std::size_t i = 0; i < n; ++i) r.entries.push_back(load_le<uint64_t>(p + 75 + 8 * i));
      const uint8_t* tail = p + 75 + 8 * n;
      r.policy_value = load_le<uint64_t>(tail);
      r.not_before = load_le<uint64_t>(tail + 8);
      r.not_after = load_le<uint64_t>(tail + 16);
      if (r.not_before >= r.not_after) return Err{R::invalid_validity_window};
      r.signature = take<64>(tail + 24);
      return SubnetAuthMessage(std::move(r));
    }
    case 4: {
      SubnetFloorRecord r;
      read_header(p, r);
      r.floor = load_le<uint32_t>(p + 74);
      r.sequence = load_le<uint64_t>(p + 78);
      r.reserved = load_le<uint64_t>(p + 86);
      r.signature = take<64>(p + 94);
      return SubnetAuthMessage(std::move(r));
    }
    default: {
      SubjectFloorRecord r;
      read_header(p, r);
      r.subject = take<32>(p + 74);
      r.rights = p[106];
      if (r.rights < 1 || r.rights > 7) return Err{R::invalid_rights};
      r.floor = load_le<uint32_t>(p + 107);
      r.sequence = load_le<uint64_t>(p + 111);
      r.reserved = load_le<uint64_t>(p + 119);
      r.signature = take<64>(p + 127);
      return SubnetAuthMessage(std::move(r));
    }
  }
}

std::vector<uint8_t> encode_subnet_auth_message(const SubnetAuthMessage& message) {
  return std::visit([](const auto& r) { return encode_one(r); }, message);
}

std::vector<uint8_t> encode_export_policy_body(const ExportPolicy& policy) {
  const std::size_t n = policy.entries.size();
  if (n > kExportPolicyMaxEntries) bug("export policy with {} entries (at most {})", n, kExportPolicyMaxEntries);
  // The header writer works on a whole record; write one and drop the type byte.
  std::vector<uint8_t> out(export_policy_len(n) - 64);
  uint8_t* p = out.data();
  write_header(p, ExportPolicy::kType, policy);
  p[74] = static_cast<uint8_t>(n);
  for (std::size_t i = 0; i < n; ++i) store_le<uint64_t>(p + 75 + 8 * i, policy.entries[i]);
  uint8_t* tail = p + 75 + 8 * n;
  store_le<uint64_t>(tail, policy.policy_value);
  store_le<uint64_t>(tail + 8, policy.not_before);
  store_le<uint64_t>(tail + 16, policy.not_after);
  out.erase(out.begin());
  return out;
}

std::string_view subnet_record_label(const SubnetAuthMessage& message) {
  switch (message.index()) {
    case 0: return wire::labels::kSubnetDescriptor;
    case 1: return wire::labels::kSubnetGateway;
    case 2: return wire::labels::kSubnetExportPolicy;
    case 3: return wire::labels::kSubnetFloor;
    default: return wire::labels::kSubnetSubjectFloor;
  }
}

std::vector<uint8_t> subnet_record_signed_message(const SubnetAuthMessage& message) {
  const std::string_view label = subnet_record_label(message);
  const std::vector<uint8_t> wire_bytes = encode_subnet_auth_message(message);
  std::vector<uint8_t> out;
  out.reserve(label.size() + wire_bytes.size() - 65);
  out.insert(out.end(), label.begin(), label.end());
  out.insert(out.end(), wire_bytes.begin() + 1, wire_bytes.end() - 64);
  return out;
}

bool subnet_record_signature_valid(const SubnetAuthMessage& message) {
  const std::vector<uint8_t> signed_bytes = subnet_record_signed_message(message);
  const SubnetRecordHeader& h = subnet_record_header(message);
  const Signature& sig = std::visit([](const auto& r) -> const Signature& { return r.signature; }, message);
  return wire::ed25519_verify_strict(h.signer, signed_bytes, sig);
}

const SubnetRecordHeader& subnet_record_header(const SubnetAuthMessage& message) {
  return std::visit([](const auto& r) -> const SubnetRecordHeader& { return r; }, message);
}

}  // namespace qel::subnet
