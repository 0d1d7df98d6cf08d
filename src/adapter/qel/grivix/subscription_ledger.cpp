/*
 * Converts a daemon's subscriptions between three forms: the ordered table keyed by (key,
 * channel), the flat ledger vector, and the little-endian byte encoding. Encoding sizes the output
 * in one pass and writes it in a second. Decoding walks a shrinking span `rest`, checks each count
 * and length against the bytes left before reading what it describes, and returns an error at the
 * first fault.
 */
#include "src/adapter/qel/grivix/subscription_ledger.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/codec/fixed.hpp"

#include <limits>

namespace qel::grivix {

namespace {

constexpr std::size_t kLedgerCountLen = 4;
constexpr std::size_t kLedgerKeyLen = 8;
constexpr std::size_t kLedgerNameLenLen = 2;
constexpr std::size_t kLedgerTokenLenLen = 2;
constexpr std::size_t kLedgerU16Max = std::numeric_limits<uint16_t>::max();
// The smallest entry is key, name length and flag: 8 + 2 + 1 = 11 bytes, with an empty name and no
// token.
static_assert(kLedgerKeyLen + kLedgerNameLenLen + 1 == kMinLedgerEntryLen);

}  // namespace

std::vector<uint8_t> encode_subscription_ledger(std::span<const SubscriptionEntry> entries) {
  if (entries.size() > std::numeric_limits<uint32_t>::max()) bug("subscription ledger exceeds 4 billion entries");
  std::size_t len = kLedgerCountLen;
  for (const SubscriptionEntry& e : entries) {
    // Exact size: for example, a 2-byte channel with a 3-byte token takes 11 + 2 + 2 + 3 = 18
    // bytes.
    len += kMinLedgerEntryLen + e.channel.size() + (e.token ? kLedgerTokenLenLen + e.token->size() : 0);
  }
  std::vector<uint8_t> out;
  out.reserve(len);
  wire::append_le<uint32_t>(out, static_cast<uint32_t>(entries.size()));
  for (const SubscriptionEntry& e : entries) {
    if (e.channel.size() > kLedgerU16Max) bug("channel name validation already caps at u16");
    wire::append_le<uint64_t>(out, e.key);
    wire::append_le<uint16_t>(out, static_cast<uint16_t>(e.channel.size()));
    out.insert(out.end(), e.channel.bytes().begin(), e.channel.bytes().end());
    out.push_back(e.token ? 1 : 0);
    if (!e.token) continue;
    if (e.token->size() > kLedgerU16Max) bug("token bytes exceed u16::MAX \xE2\x80\x94 caller bug");
    wire::append_le<uint16_t>(out, static_cast<uint16_t>(e.token->size()));
    out.insert(out.end(), e.token->begin(), e.token->end());
  }
  return out;
}

SubscriptionLedger subscription_ledger_of(const SubscriptionTable& table) {
  SubscriptionLedger out;
  out.reserve(table.size());
  for (const auto& [k, token] : table) out.push_back(SubscriptionEntry{k.key, k.channel, token});
  return out;
}

// Duplicate keys collapse through insert_or_assign, so the last entry wins. The ledger is taken by
// value so its channels and tokens can be moved rather than copied.
SubscriptionTable subscription_table_of(SubscriptionLedger ledger) {
  SubscriptionTable out;
  for (SubscriptionEntry& e : ledger) {
    out.insert_or_assign(SubscriptionKey{e.key, std::move(e.channel)}, std::move(e.token));
  }
  return out;
}

Result<SubscriptionLedger, LedgerDecodeError> decode_subscription_ledger(std::span<const uint8_t> bytes) {
  SubscriptionLedger out;
  // No bytes at all decode as an empty ledger; any non-empty input must carry the count.
  if (bytes.empty()) return out;
  if (bytes.size() < kLedgerCountLen) return LedgerDecodeError{};
  const uint32_t count = wire::load_le<uint32_t>(bytes.data());
  // Each entry needs at least 11 bytes, so the count is capped by a division, which cannot
  // overflow. For example, 26 bytes leave 22 after the count, allowing 2 entries, so a count of 3
  // fails.
  if (count > (bytes.size() - kLedgerCountLen) / kMinLedgerEntryLen) return LedgerDecodeError{};

  // Entries are added as they decode (nothing is reserved by the count), so a forged ledger costs
  // at most what its own bytes describe.
  std::span<const uint8_t> rest = bytes.subspan(kLedgerCountLen);
  for (uint32_t i = 0; i < count; ++i) {
    if (rest.size() < kLedgerKeyLen + kLedgerNameLenLen) return LedgerDecodeError{};
    const uint64_t key = wire::load_le<uint64_t>(rest.data());
    const std::size_t name_len = wire::load_le<uint16_t>(rest.data() + kLedgerKeyLen);
    rest = rest.subspan(kLedgerKeyLen + kLedgerNameLenLen);
    // The comparison is `<=` because the flag byte must follow the name: a 5-byte name needs at
    // least 6 bytes left.
    if (rest.size() <= name_len) return LedgerDecodeError{};  // the name and the flag
    auto channel = wire::validate_channel_name(rest.first(name_len));
    if (!channel) return LedgerDecodeError{};
    const uint8_t flag = rest[name_len];
    rest = rest.subspan(name_len + 1);
    std::optional<std::vector<uint8_t>> token;
    if (flag == 1) {
      if (rest.size() < kLedgerTokenLenLen) return LedgerDecodeError{};
      const std::size_t token_len = wire::load_le<uint16_t>(rest.data());
      rest = rest.subspan(kLedgerTokenLenLen);
      if (rest.size() < token_len) return LedgerDecodeError{};
      token.emplace(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(token_len));
      rest = rest.subspan(token_len);
    } else if (flag != 0) {
      return LedgerDecodeError{};
    }
    out.push_back(SubscriptionEntry{key, std::move(*channel), std::move(token)});
  }
  // Any bytes left after the last counted entry reject the whole ledger.
  if (!rest.empty()) return LedgerDecodeError{};
  return out;
}

}  // namespace qel::grivix
