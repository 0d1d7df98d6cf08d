#pragma once
// Capability announcements for the announcement targets and their seeds: one signed announcement
// that fills every member (an owner certificate valid at `kCapabilityNow`, addresses, allowed
// lists, metadata texts that need escaping), and the edit script the mutation target reads.
// Entity key 0x07, organisation key 0x01, the tests' deterministic keys.

#include "src/adapter/qel/behavior/capability.hpp"
#include "src/adapter/qel/identity/derivation.hpp"
#include "tests/support/test_keys.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qel::fuzzing {

// Whole seconds since the Unix epoch at which the targets check owner certificates.
inline constexpr uint64_t kCapabilityNow = 1'800'000'000;

// `a` signed with `key` over its transcript.
inline void sign_announcement(behavior::CapabilityAnnouncement& a, const wire::Ed25519SigningKey& key) {
  const std::string transcript = a.signed_payload();
  a.signature =
      key.sign(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(transcript.data()), transcript.size()));
}

// A signed announcement with every member set; it verifies and its owner binding holds at
// `kCapabilityNow`.
inline behavior::CapabilityAnnouncement full_announcement() {
  using namespace behavior;
  const auto entity = testing::key_of(7);
  CapabilityAnnouncement a;
  a.entity_id = identity::EntityId(entity.public_key());
  a.node_id = identity::derive_node_id(a.entity_id);
  a.version = 42;
  a.timestamp_ns = kCapabilityNow * 1'000'000'000ull;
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
  cert.not_before = kCapabilityNow - 3600;
  cert.not_after = kCapabilityNow + 3600;
  cert.generation = 3;
  cert.sign(testing::key_of(1));
  a.owner_cert = cert;
  a.noise_pubkey = std::array<uint8_t, 32>{9, 8, 7};
  a.rtc_addr = wire::SocketAddr::parse("[2001:db8::1]:443");
  sign_announcement(a, entity);
  return a;
}

// The mutation target's script: up to 32 edits of three bytes each (operation and position low
// bits, position high bits, byte) applied in turn to `text`.
enum class TextEdit : uint8_t { Overwrite = 0, Insert = 1, Erase = 2, FlipCase = 3 };

inline void apply_text_edits(std::string& text, std::span<const uint8_t> script) {
  for (std::size_t i = 0; i + 3 <= script.size() && i < 3 * 32; i += 3) {
    const std::size_t pos = (static_cast<std::size_t>(script[i + 1]) * 7 + script[i] / 4) % (text.size() + 1);
    const char byte = static_cast<char>(script[i + 2]);
    switch (static_cast<TextEdit>(script[i] % 4)) {
      case TextEdit::Overwrite:
        if (pos < text.size()) text[pos] = byte;
        break;
      case TextEdit::Insert: text.insert(pos, 1, byte); break;
      case TextEdit::Erase:
        if (pos < text.size()) text.erase(pos, 1);
        break;
      case TextEdit::FlipCase:
        if (pos < text.size() && ((text[pos] >= 'a' && text[pos] <= 'z') || (text[pos] >= 'A' && text[pos] <= 'Z'))) {
          text[pos] = static_cast<char>(text[pos] ^ 0x20);
        }
        break;
    }
  }
}

// The three script bytes of one edit at `pos` of a text `text_len` long; nothing when no pair of
// bytes reaches that position.
inline std::optional<std::vector<uint8_t>> text_edit(TextEdit op, std::size_t pos, std::size_t text_len,
                                                     uint8_t byte = 0) {
  for (unsigned low = static_cast<unsigned>(op); low < 256; low += 4) {
    for (unsigned high = 0; high < 256; ++high) {
      if ((high * 7 + low / 4) % (text_len + 1) == pos) {
        return std::vector<uint8_t>{static_cast<uint8_t>(low), static_cast<uint8_t>(high), byte};
      }
    }
  }
  return std::nullopt;
}

}  // namespace qel::fuzzing
