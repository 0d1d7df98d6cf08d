// Permission tokens and chains. Two modes, by the first byte's low bit.
//
// Raw (0): the rest is a token or a chain as it travels. A 169-byte token always decodes and
// encodes back to the same bytes; chain parsing refuses anything but a count of 1 to 8 followed by
// exactly that many tokens; verification of whatever parses never faults.
//
// Built (1): a chain built from the input and signed with fixture keys (eight keys; the trusted
// root is key 0), so that mutation explores the rules between tokens rather than the signature.
// Then the check's fields: required rights (u8), skew (u8 seconds), a floor (u8 key, u8 value)
// and bit 0 of a flags byte asking for the chain's own scope (else a fixed other one). Then, per
// token (at most 8), a record:
//   u8 keys    bits 0-2 the subject's key; bit 3 the issuer is key (bits 4-6) instead of the
//              parent's subject (the root for the first); bit 7 signed by the subject's key
//              instead of the issuer's
//   u8 rights  the rights bits (subscribe 2, delegate 8, any scope 16, ...)
//   u8 scope   0: the chain's scope, else that value
//   u8 gen, u8 depth
//   u16 start  not_before = now - 3600 + start seconds
//   u16 span   not_after = not_before + span * 60 seconds
// The chain goes through its encoding and parser (which must read it back unchanged) before it is
// verified. Whatever the verdict, an accepted chain must hold every rule: the first issuer is
// trusted, the last subject is the expected one, each token is signed by its issuer, inside its
// window (with the skew), at most a year long, at or above its issuer's floor, with the required
// rights and the scope (or any scope); each parent names the next issuer, may delegate, has a
// greater depth and a window holding its child's.
#include "src/adapter/qel/channel/permission_token.hpp"
#include "fuzz/support/fuzz_input.hpp"
#include "tests/support/test_keys.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using namespace qel::channel;

constexpr uint64_t kTokenNow = 1'700'000'000;
constexpr size_t kKeys = 8;

const std::vector<wire::Ed25519SigningKey>& token_keys() {
  static const auto* keys = [] {
    auto* k = new std::vector<wire::Ed25519SigningKey>();
    for (size_t i = 0; i < kKeys; ++i) k->push_back(testing::key_of(static_cast<uint8_t>(0x31 + i)));
    return k;
  }();
  return *keys;
}

const ManualClock& token_clock() {
  static const ManualClock* clock = [] {
    auto* c = new ManualClock();
    c->set_wall(WallTime{} + std::chrono::seconds(kTokenNow));
    return c;
  }();
  return *clock;
}

void raw_tokens(std::span<const uint8_t> input) {
  if (const auto token = PermissionToken::decode(input)) {
    const auto encoded = token->encode();
    if (!std::equal(encoded.begin(), encoded.end(), input.begin(), input.end())) __builtin_trap();
  } else if (input.size() == kPermissionTokenLen) {
    __builtin_trap();
  }
  const auto chain = parse_token_chain(input);
  if (!chain.ok()) return;
  if (encode_token_chain(*chain) != std::vector<uint8_t>(input.begin(), input.end())) __builtin_trap();
  const PublicKey trusted[] = {chain->front().issuer};
  TokenChainCheck check;
  check.scope = chain->front().scope;
  check.expected_subject = chain->back().subject;
  check.trusted_issuers = trusted;
  check.skew_secs = 60;
  (void)verify_token_chain(*chain, check, token_clock());
}

bool holds_every_rule(std::span<const PermissionToken> chain, const TokenChainCheck& check) {
  if (chain.empty()) return false;
  if (std::find(check.trusted_issuers.begin(), check.trusted_issuers.end(), chain.front().issuer) ==
      check.trusted_issuers.end()) {
    return false;
  }
  if (chain.back().subject != check.expected_subject) return false;
  for (const PermissionToken& t : chain) {
    if (!wire::ed25519_verify_strict(t.issuer, t.signed_bytes(), t.signature)) return false;
    if (kTokenNow + check.skew_secs < t.not_before || kTokenNow >= t.not_after + check.skew_secs) return false;
    if (t.not_after > t.not_before && t.not_after - t.not_before > kMaxTokenLifetimeSecs) return false;
    if (check.floors && t.generation < check.floors->floor_of(t.issuer)) return false;
    if ((t.rights & check.required_rights) != check.required_rights) return false;
    if ((t.rights & kRightAnyScope) == 0 && t.scope != check.scope) return false;
  }
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    const PermissionToken& parent = chain[i];
    const PermissionToken& child = chain[i + 1];
    if (parent.subject != child.issuer || (parent.rights & kRightDelegate) == 0) return false;
    if (child.depth >= parent.depth || child.not_before < parent.not_before || child.not_after > parent.not_after) {
      return false;
    }
  }
  return true;
}

void built_chain(fuzzing::FuzzInput& in) {
  const auto& keys = token_keys();
  static const uint64_t kScope = channel_scope_hash("ops", "alerts");
  TokenChainCheck check;
  check.required_rights = in.u8();
  check.skew_secs = in.u8();
  const uint8_t floor_key = in.u8() % kKeys;
  const uint8_t floor_value = in.u8();
  check.scope = (in.u8() & 1) ? kScope : 0x5C09E;
  TokenFloors floors;
  floors.raise(keys[floor_key].public_key(), floor_value);
  check.floors = &floors;
  const PublicKey trusted[] = {keys[0].public_key()};
  check.trusted_issuers = trusted;

  std::vector<PermissionToken> chain;
  PublicKey parent_subject = keys[0].public_key();
  while (!in.empty() && chain.size() < kMaxTokenChainLen) {
    const uint8_t pick = in.u8();
    const auto& subject_key = keys[pick & 7];
    const auto& issuer_key = (pick & 8) ? keys[(pick >> 4) & 7] : subject_key;
    PermissionToken t;
    t.issuer = (pick & 8) ? issuer_key.public_key() : parent_subject;
    t.subject = subject_key.public_key();
    t.rights = in.u8();
    const uint8_t scope = in.u8();
    t.scope = scope == 0 ? kScope : scope;
    t.generation = in.u8();
    t.depth = in.u8();
    t.not_before = kTokenNow - 3600 + in.le<uint16_t>();
    t.not_after = t.not_before + uint64_t{in.le<uint16_t>()} * 60;
    t.nonce = chain.size();
    // The issuer's key signs unless the input asks for the subject's; a token whose issuer is the
    // parent's subject is signed by the key that subject belongs to.
    const wire::Ed25519SigningKey* signer = &subject_key;
    if (!(pick & 0x80)) {
      signer = &issuer_key;
      if (!(pick & 8)) {
        for (const auto& k : keys) {
          if (k.public_key() == t.issuer) signer = &k;
        }
      }
    }
    t.signature = signer->sign(t.signed_bytes());
    parent_subject = t.subject;
    chain.push_back(t);
  }
  if (chain.empty()) return;
  check.expected_subject = chain.back().subject;

  const auto parsed = parse_token_chain(encode_token_chain(chain));
  if (!parsed.ok() || *parsed != chain) __builtin_trap();
  const auto verdict = verify_token_chain(*parsed, check, token_clock());
  if (verdict.ok() != holds_every_rule(chain, check)) __builtin_trap();
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    raw_tokens(std::span<const uint8_t>(data + 1, size - 1));
    return 0;
  }
  qel::fuzzing::FuzzInput in(data + 1, size - 1);
  built_chain(in);
  return 0;
}
