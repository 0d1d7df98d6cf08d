#pragma once
// A daemon's channel subscriptions as its snapshot carries them. Little-endian:
//
//   4  count N (u32)
//   per entry:  8 key, 2 channel name length L (u16), L name bytes,
//               1 token flag (0 none, 1 present), if present 2 token length T (u16) and T bytes
//
// Each entry takes at least 11 bytes; an empty byte string is an empty ledger. Decoding refuses
// the whole ledger on any fault (a count the bytes cannot hold, a truncated entry, a name that is
// not a valid channel name, a flag other than 0 or 1, trailing bytes) and trusts no count or
// length before the bytes present hold it. Encoding a name or token longer than 65535 bytes, or
// 2^32 entries, is a broken invariant: names are validated (at most 255 bytes) and whatever adds a
// subscription caps its token. Pure, thread-safe.

#include "wire/src/channel/name.hpp"
#include "wire/src/result.hpp"

#include <cstddef>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qel::grivix {

inline constexpr std::size_t kMinLedgerEntryLen = 11;

struct SubscriptionEntry {
  uint64_t key = 0;
  wire::ChannelName channel;
  std::optional<std::vector<uint8_t>> token;
  friend bool operator==(const SubscriptionEntry&, const SubscriptionEntry&) = default;
};

using SubscriptionLedger = std::vector<SubscriptionEntry>;

// A hosted daemon's subscriptions: (key, channel) → optional token, in key then name order.
struct SubscriptionKey {
  uint64_t key = 0;
  wire::ChannelName channel;
  friend bool operator==(const SubscriptionKey&, const SubscriptionKey&) = default;
  friend auto operator<=>(const SubscriptionKey&, const SubscriptionKey&) = default;
};
using SubscriptionTable = std::map<SubscriptionKey, std::optional<std::vector<uint8_t>>>;

// The table's entries in its order.
SubscriptionLedger subscription_ledger_of(const SubscriptionTable& table);
// The ledger's entries as a table; a later entry with the same (key, channel) replaces an earlier.
SubscriptionTable subscription_table_of(SubscriptionLedger ledger);

// The ledger did not decode; no position or reason.
struct LedgerDecodeError {
  std::string text() const { return "subscription ledger does not decode"; }
  friend bool operator==(const LedgerDecodeError&, const LedgerDecodeError&) = default;
};

std::vector<uint8_t> encode_subscription_ledger(std::span<const SubscriptionEntry> entries);
Result<SubscriptionLedger, LedgerDecodeError> decode_subscription_ledger(std::span<const uint8_t> bytes);

}  // namespace qel::grivix
