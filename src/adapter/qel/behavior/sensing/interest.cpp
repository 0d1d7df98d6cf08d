/*
 * Builds the canonical encodings of constraints and targets and hashes every interest field, in a
 * fixed order, into the interest key. Each variable-length piece fed to the hash is preceded by
 * its length as u64 LE, which marks where one field ends and the next begins. Lists are sorted and
 * deduplicated on copies, so the order and repeats of the creator's input do not change the key.
 */
#include "src/adapter/qel/behavior/sensing/interest.hpp"

#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/blake3.hpp"
#include "wire/src/labels.hpp"

#include <algorithm>
#include <span>

namespace qel::sensing {

namespace {

void put_text32(std::vector<uint8_t>& out, const std::string& s) {
  // A u32 LE length, then the raw bytes, with no terminator.
  wire::append_le<uint32_t>(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Byte order of the keys, then of the values (a proper prefix first).
bool pair_less(const std::pair<std::string, std::string>& a, const std::pair<std::string, std::string>& b) {
  // std::string::compare orders bytes as unsigned, so ("a","z") sorts before ("ab","a") because
  // key "a" is a proper prefix of "ab".
  if (const int c = a.first.compare(b.first); c != 0) return c < 0;
  return a.second.compare(b.second) < 0;
}

void feed_u64(wire::Blake3& h, uint64_t v) {
  std::array<uint8_t, 8> b{};
  wire::store_le<uint64_t>(b.data(), v);
  h.update(b);
}

void feed_optional(wire::Blake3& h, const OptDuration& d) {
  const uint8_t present = d ? 1 : 0;
  h.update(std::span<const uint8_t>(&present, 1));
  // An absent duration feeds a 0 byte and 16 zero bytes; a zero duration feeds a 1 byte and the
  // same 16 zero bytes.
  const std::array<uint8_t, 16> nanos = d ? duration_nanos_le(*d) : std::array<uint8_t, 16>{};
  h.update(nanos);
}

}  // namespace

std::vector<uint8_t> SensingConstraints::encode() const {
  std::vector<uint8_t> out;
  // The exact size: 4 for the count plus, per entry, two 4-byte lengths and the text; {"ab":"c"}
  // gives 4 + 8 + 2 + 1 = 15.
  size_t len = 4;
  for (const auto& [k, v] : entries) len += 8 + k.size() + v.size();
  out.reserve(len);
  wire::append_le<uint32_t>(out, static_cast<uint32_t>(entries.size()));
  for (const auto& [k, v] : entries) {
    put_text32(out, k);
    put_text32(out, v);
  }
  return out;
}

SensingTarget SensingTarget::for_node(uint64_t id) {
  SensingTarget t;
  t.kind = Kind::Node;
  t.node = id;
  return t;
}

SensingTarget SensingTarget::for_nodes(std::vector<uint64_t> ids) {
  SensingTarget t;
  t.kind = Kind::Nodes;
  t.nodes = std::move(ids);
  return t;
}

SensingTarget SensingTarget::for_id32(const Key32& id) {
  SensingTarget t;
  t.kind = Kind::Id32;
  t.id32 = id;
  return t;
}

SensingTarget SensingTarget::for_tags(std::vector<std::pair<std::string, std::string>> pairs) {
  SensingTarget t;
  t.kind = Kind::Tags;
  t.tags = std::move(pairs);
  return t;
}

std::vector<uint8_t> SensingTarget::canonical_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(1 + 32);  // the kind byte and the largest fixed payload, in one allocation
  out.push_back(static_cast<uint8_t>(kind));
  switch (kind) {
    case Kind::Any:
      break;
    case Kind::Node:
      wire::append_le<uint64_t>(out, node);
      break;
    case Kind::Nodes: {
      std::vector<uint64_t> ids = nodes;
      std::sort(ids.begin(), ids.end());
      // Nodes {7, 3, 7} encode as the kind byte 2, count 2, then 3 and 7.
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      // The reservation grows to the kind byte, the count and every id at once.
      out.reserve(5 + 8 * ids.size());
      wire::append_le<uint32_t>(out, static_cast<uint32_t>(ids.size()));
      for (uint64_t id : ids) wire::append_le<uint64_t>(out, id);
      break;
    }
    case Kind::Id32:
      // Sized first: g++ 12 at -O3 takes an insert into the one-byte vector for an overflow
      // (-Warray-bounds), which stopped the Release build.
      out.resize(1 + id32.size());
      std::copy(id32.begin(), id32.end(), out.begin() + 1);
      break;
    case Kind::Tags: {
      auto pairs = tags;
      std::sort(pairs.begin(), pairs.end(), pair_less);
      // Only pairs equal in both key and value collapse; two values under one key both stay.
      pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
      wire::append_le<uint32_t>(out, static_cast<uint32_t>(pairs.size()));
      for (const auto& [k, v] : pairs) {
        put_text32(out, k);
        put_text32(out, v);
      }
      break;
    }
  }
  return out;
}

bool SensingTarget::eq_canonical(const SensingTarget& other) const {
  // This equality ignores the order and repeats of the lists, unlike operator==, which compares
  // them as given.
  return canonical_bytes() == other.canonical_bytes();
}

std::array<uint8_t, 16> duration_nanos_le(Duration d) {
  const unsigned __int128 total =
      static_cast<unsigned __int128>(d.secs()) * Duration::kNanosPerSecond + d.subsec_nanos();
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(total >> (8 * i));
  return out;
}

Key32 sensing_interest_key(const SensingInterest& interest) {
  // Derive-key mode with the sensing-interest label gives digests distinct from a plain BLAKE3
  // hash of the same bytes.
  wire::Blake3 h = wire::Blake3::derive_key(wire::labels::kSensingInterestKey);
  feed_u64(h, interest.name.size());
  h.update(as_bytes(interest.name));
  const std::vector<uint8_t> constraints = interest.constraints.encode();
  feed_u64(h, constraints.size());
  h.update(constraints);
  feed_optional(h, interest.duration_a);
  feed_optional(h, interest.duration_b);
  const std::vector<uint8_t> target = interest.target.canonical_bytes();
  feed_u64(h, target.size());
  h.update(target);
  std::array<uint8_t, 4> tail{};  // mode, u16 LE value, the always-zero marker
  tail[0] = static_cast<uint8_t>(interest.count.mode);
  const bool valued = interest.count.mode == CountPolicy::Mode::Clamp || interest.count.mode == CountPolicy::Mode::Bounded;
  // Modes other than Clamp and Bounded hash a value of 0 whatever the field holds, so a stray
  // value does not change their key.
  wire::store_le<uint16_t>(tail.data() + 1, valued ? interest.count.value : 0);
  h.update(tail);
  // The owner root is a fixed 32 bytes, so it needs no length prefix.
  h.update(interest.owner_root);
  return h.finalize();
}

}  // namespace qel::sensing
