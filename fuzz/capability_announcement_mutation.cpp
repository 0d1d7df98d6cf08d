// Mutations of one valid signed announcement (with an owner certificate, addresses, lists and
// escaped texts). The input is a script of edits applied to its JSON text, three bytes each: an
// operation (overwrite, insert, delete, flip letter case), a position and a byte. Whatever comes
// out is read or refused without a fault, and whatever still verifies carries exactly the signed
// content of the original: no edit of a signed member gets through.
#include "src/adapter/qel/behavior/capability.hpp"
#include "src/adapter/qel/identity/derivation.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using namespace qel;
using namespace qel::behavior;

constexpr uint64_t kNow = 1'800'000'000;

wire::Ed25519SigningKey key(uint8_t fill) {
  std::array<uint8_t, 32> seed{};
  seed.fill(fill);
  return wire::Ed25519SigningKey::from_seed(seed);
}

struct Original {
  CapabilityAnnouncement record;
  std::string json;
  std::string transcript;
};

const Original& original() {
  static const Original o = [] {
    const auto entity = key(7);
    CapabilityAnnouncement a;
    a.entity_id = identity::EntityId(entity.public_key());
    a.node_id = identity::derive_node_id(a.entity_id);
    a.version = 42;
    a.timestamp_ns = kNow * 1'000'000'000ull;
    a.ttl_secs = 600;
    for (const char* t : {"hardware.memory_gb=64", "hardware.gpu.vendor=nvidia", "software.model.0.id=llama",
                          "causal:log:7", "nat:open", "dataforts.blob"}) {
      a.capabilities.tags.insert(Tag::parse(t).value());
    }
    a.capabilities.metadata["region"] = "eu-west";
    a.capabilities.metadata["note"] = "quote\" backslash\\ tab\t \xC3\xA9";
    a.hop_count = 2;
    a.reflex_addr = wire::SocketAddr::parse("192.0.2.1:9000");
    a.allowed_nodes = {1, 2, 18446744073709551615ull};
    a.allowed_subnets = {SubnetBytes{10, 0, 0, 1}};
    a.allowed_groups = {GroupBytes{7}};
    identity::OrgCert cert;
    cert.subject = a.entity_id;
    cert.not_before = kNow - 3600;
    cert.not_after = kNow + 3600;
    cert.generation = 3;
    cert.sign(key(1));
    a.owner_cert = cert;
    a.noise_pubkey = std::array<uint8_t, 32>{9, 8, 7};
    a.rtc_addr = wire::SocketAddr::parse("[2001:db8::1]:443");
    const std::string transcript = a.signed_payload();
    a.signature = entity.sign(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(transcript.data()),
                                                       transcript.size()));
    if (a.verify_signature() != SignatureCheck::Verified) __builtin_trap();
    if (!a.verified_owner(true, nullptr, kNow)) __builtin_trap();
    return Original{a, a.to_json(), transcript};
  }();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Original& o = original();
  std::string text = o.json;
  for (size_t i = 0; i + 3 <= size && i < 3 * 32; i += 3) {
    const size_t pos = (static_cast<size_t>(data[i + 1]) * 7 + data[i] / 4) % (text.size() + 1);
    const char byte = static_cast<char>(data[i + 2]);
    switch (data[i] % 4) {
      case 0:
        if (pos < text.size()) text[pos] = byte;
        break;
      case 1: text.insert(pos, 1, byte); break;
      case 2:
        if (pos < text.size()) text.erase(pos, 1);
        break;
      default:
        if (pos < text.size() && ((text[pos] >= 'a' && text[pos] <= 'z') || (text[pos] >= 'A' && text[pos] <= 'Z'))) {
          text[pos] = static_cast<char>(text[pos] ^ 0x20);
        }
    }
  }
  const auto a = CapabilityAnnouncement::from_json(text);
  if (!a) return 0;
  if (CapabilityAnnouncement::from_json(a->to_json()) != a) __builtin_trap();
  if (a->verify_signature() == SignatureCheck::Verified) {
    if (a->signed_payload() != o.transcript) __builtin_trap();
    if (a->verified_owner(true, nullptr, kNow) != o.record.verified_owner(true, nullptr, kNow)) __builtin_trap();
  }
  return 0;
}
