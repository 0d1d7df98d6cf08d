/*
 * Encodes and decodes the replication subprotocol's messages: heartbeats, plain and checked sync
 * requests, sync responses, refusals and response parts. Every message begins with a common head,
 * written by `head` (subprotocol id, type, channel, sequence) and recognised by `head_is` and
 * `channel_of`, with the field offsets taken from `mesh::replication_field`. A response too big
 * for one frame goes out as `ResponseParts`, which builds only the response head and the entry
 * heads up front and copies payload bytes into each slice when that part is asked for. Parsers
 * return nothing or a parse error when a head or length check fails; a parsed response's payloads
 * are either copied or sliced out of a shared buffer.
 */
#include "src/adapter/qel/redex/replication_codec.hpp"

#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "wire/src/codec/fixed.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qel::redex {
namespace {

namespace f = mesh::replication_field;
using mesh::ReplicationType;

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Clamps a length for the 32-bit count, length and offset fields: on a 64-bit build 5 GiB becomes
// 0xFFFFFFFF instead of wrapping to 1 GiB.
uint32_t saturate_u32(std::size_t n) { return n > kU32Max ? kU32Max : static_cast<uint32_t>(n); }

// A zero-filled buffer of `len` bytes with the common head written; `len` must cover the head
// fields, and any field a caller leaves unset stays zero.
std::vector<uint8_t> head(std::size_t len, ReplicationType type, const wire::ChannelId& channel, uint64_t seq) {
  std::vector<uint8_t> out(len, 0);
  f::subprotocol.store(out.data(), mesh::kReplicationSubprotocol);
  f::type.store(out.data(), static_cast<uint8_t>(type));
  std::ranges::copy(channel.bytes(), f::channel.view(out.data()).begin());
  f::seq.store(out.data(), seq);
  return out;
}

// The length is checked before either load, so a short event is rejected without reading past its
// end.
bool head_is(std::span<const uint8_t> event, ReplicationType type, std::size_t min_len) {
  return event.size() >= min_len && f::subprotocol.load(event.data()) == mesh::kReplicationSubprotocol &&
         f::type.load(event.data()) == static_cast<uint8_t>(type);
}

wire::ChannelId channel_of(std::span<const uint8_t> event) { return wire::ChannelId(f::channel.load(event.data())); }

}  // namespace

// Returns at most `max` bytes without splitting a UTF-8 character: for "aé" (61 C3 A9) and max 2,
// text[2] is a continuation byte, so n backs up to 1 and "a" is returned.
std::string_view cut_utf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t n = max;
  // Back up over continuation bytes (10xxxxxx) to the start of the character that crosses `max`.
  while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::vector<uint8_t> encode_heartbeat(const Heartbeat& m) {
  // A heartbeat's head sequence carries the sender's next sequence.
  auto out = head(mesh::kHeartbeatLen, ReplicationType::Heartbeat, m.channel, m.next_seq);
  f::heartbeat_role.store(out.data(), m.role);
  f::heartbeat_wall_ms.store(out.data(), m.wall_clock_ms);
  return out;
}

std::vector<uint8_t> encode_sync_request(const SyncRequest& m) {
  // A checked request has its own type and a longer fixed length for the digest fields; both forms
  // put `since_seq` in the head's sequence.
  auto out = m.checked ? head(mesh::kCheckedRequestLen, ReplicationType::CheckedRequest, m.channel, m.since_seq)
                       : head(mesh::kSyncRequestLen, ReplicationType::SyncRequest, m.channel, m.since_seq);
  f::request_max_bytes.store(out.data(), m.max_bytes);
  f::request_id.store(out.data(), m.request_id);
  f::request_class.store(out.data(), m.traffic_class);
  if (m.checked) {
    f::request_digest_from.store(out.data(), m.digest_from);
    f::request_digest.store(out.data(), m.digest);
  }
  return out;
}

// The payload room an unsplit response leaves after its head, never below 1 so a tiny frame still
// yields a usable budget.
uint32_t one_message_budget(std::size_t max_message) {
  if (max_message <= mesh::kSyncResponseHeadLen) return 1;
  return saturate_u32(max_message - mesh::kSyncResponseHeadLen);
}

// The response head plus, per entry, its entry head and payload; this is both the buffer
// `encode_sync_response` allocates and the `total_` that `ResponseParts` splits.
std::size_t encoded_response_len(const SyncResponse& m) {
  std::size_t len = mesh::kSyncResponseHeadLen;
  for (const SyncEntry& e : m.entries) len += mesh::kSyncEntryHeadLen + e.payload.size();
  return len;
}

// Each part carries `slice_` bytes of the full encoding: the frame less the part head, or 1 when
// the frame is no larger than that head, so successive parts always advance.
ResponseParts::ResponseParts(SyncResponse m, std::size_t max_frame)
    : response_(std::move(m)),
      slice_(max_frame > mesh::kResponsePartHeadLen ? max_frame - mesh::kResponsePartHeadLen : 1),
      total_(encoded_response_len(response_)) {
  const SyncResponse& r = response_;
  heads_ = head(mesh::kSyncResponseHeadLen, ReplicationType::SyncResponse, r.channel, r.start_seq);
  f::response_first_retained.store(heads_.data(), r.first_retained);
  f::response_request_id.store(heads_.data(), r.request_id);
  f::response_count.store(heads_.data(), saturate_u32(r.entries.size()));
  // Entry heads are packed back to back after the response head here, unlike the encoding, where
  // each payload follows its entry head.
  heads_.resize(mesh::kSyncResponseHeadLen + mesh::kSyncEntryHeadLen * r.entries.size());
  starts_.reserve(r.entries.size());
  std::size_t at = mesh::kSyncResponseHeadLen;
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    uint8_t* entry_head = heads_.data() + mesh::kSyncResponseHeadLen + mesh::kSyncEntryHeadLen * i;
    f::entry_seq.store(entry_head, r.entries[i].seq);
    f::entry_len.store(entry_head, saturate_u32(r.entries[i].payload.size()));
    // `starts_[i]` is where entry i's head begins in the full encoding; it is ascending, which
    // lets `copy` binary-search it.
    starts_.push_back(at);
    at += mesh::kSyncEntryHeadLen + r.entries[i].payload.size();
  }
}

// Fills `out` with the full encoding's bytes from offset `at`, assembled from the packed heads and
// the payloads; `take` advances both `at` and `out`, so adjacent pieces join without gaps.
void ResponseParts::copy(std::size_t at, std::span<uint8_t> out) const {
  const auto take = [&](std::span<const uint8_t> piece, std::size_t piece_at) {
    // The bytes of `piece` (which begins at `piece_at` of the response) that `out` still wants.
    if (out.empty() || at < piece_at || at >= piece_at + piece.size()) return;
    const std::size_t n = std::min(out.size(), piece_at + piece.size() - at);
    std::memcpy(out.data(), piece.data() + (at - piece_at), n);
    out = out.subspan(n);
    at += n;
  };
  // Contributes only when `at` still lies inside the response head.
  take(std::span<const uint8_t>(heads_).first(mesh::kSyncResponseHeadLen), 0);
  // The entry `at` falls in, then the ones after it, until `out` is full.
  std::size_t i = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), at) - starts_.begin());
  // `upper_bound` finds the first entry starting after `at`; stepping back gives the entry
  // containing it. With starts {H, H+30} and at H+35, upper_bound gives 2, so i is 1.
  i = i == 0 ? 0 : i - 1;
  for (; i < starts_.size() && !out.empty(); ++i) {
    take(std::span<const uint8_t>(heads_).subspan(mesh::kSyncResponseHeadLen + mesh::kSyncEntryHeadLen * i,
                                                  mesh::kSyncEntryHeadLen),
         starts_[i]);
    take(response_.entries[i].payload.span(), starts_[i] + mesh::kSyncEntryHeadLen);
  }
}

// Part i covers [i*slice_, i*slice_ + n) of the encoding; with total 250 and slice 100, parts 0
// and 1 carry 100 bytes, part 2 carries 50 and part 3 is empty, which marks the end.
std::vector<uint8_t> ResponseParts::part(std::size_t i) const {
  const std::size_t at = i * slice_;
  if (at >= total_) return {};
  const std::size_t n = std::min(slice_, total_ - at);
  // A part's head sequence is 0; request id, total and offset place it within its response.
  auto out = head(mesh::kResponsePartHeadLen + n, ReplicationType::ResponsePart, response_.channel, 0);
  f::part_request_id.store(out.data(), response_.request_id);
  f::part_total.store(out.data(), saturate_u32(total_));
  f::part_offset.store(out.data(), saturate_u32(at));
  f::part_len.store(out.data(), static_cast<uint32_t>(n));
  copy(at, std::span<uint8_t>(out).subspan(mesh::kResponsePartHeadLen));
  return out;
}

// Writes the whole response into one buffer, each entry head directly followed by its payload.
std::vector<uint8_t> encode_sync_response(const SyncResponse& m) {
  auto out = head(encoded_response_len(m), ReplicationType::SyncResponse, m.channel, m.start_seq);
  f::response_first_retained.store(out.data(), m.first_retained);
  f::response_request_id.store(out.data(), m.request_id);
  f::response_count.store(out.data(), saturate_u32(m.entries.size()));
  std::size_t at = mesh::kSyncResponseHeadLen;
  for (const SyncEntry& e : m.entries) {
    f::entry_seq.store(out.data() + at, e.seq);
    f::entry_len.store(out.data() + at, saturate_u32(e.payload.size()));
    at += mesh::kSyncEntryHeadLen;
    if (!e.payload.empty()) std::memcpy(out.data() + at, e.payload.data(), e.payload.size());
    at += e.payload.size();
  }
  return out;
}

std::vector<uint8_t> encode_sync_refusal(const SyncRefusal& m) {
  // The stored length is that of the cut text, so the length field and the copied bytes always
  // agree.
  const std::string_view text = cut_utf8(m.text, kMaxRefusalText);
  auto out = head(mesh::kSyncRefusalHeadLen + text.size(), ReplicationType::SyncRefusal, m.channel, m.since_seq);
  f::refusal_reason.store(out.data(), static_cast<uint8_t>(m.reason));
  f::refusal_first_retained.store(out.data(), m.first_retained);
  f::refusal_request_id.store(out.data(), m.request_id);
  f::refusal_text_len.store(out.data(), static_cast<uint16_t>(text.size()));
  if (!text.empty()) std::memcpy(out.data() + mesh::kSyncRefusalHeadLen, text.data(), text.size());
  return out;
}

std::optional<Heartbeat> parse_heartbeat(std::span<const uint8_t> event) {
  if (!head_is(event, ReplicationType::Heartbeat, mesh::kHeartbeatLen)) return std::nullopt;
  const uint8_t role = f::heartbeat_role.load(event.data());
  // A role byte at or past the limit rejects the whole heartbeat.
  if (role >= mesh::kReplicationRoleLimit) return std::nullopt;
  return Heartbeat{channel_of(event), f::seq.load(event.data()), f::heartbeat_wall_ms.load(event.data()), role};
}

std::optional<SyncRequest> parse_sync_request(std::span<const uint8_t> event) {
  // The checked form is tried first at its full length; otherwise a plain request needs only its
  // minimum length.
  const bool checked = head_is(event, ReplicationType::CheckedRequest, mesh::kCheckedRequestLen);
  if (!checked && !head_is(event, ReplicationType::SyncRequest, mesh::kSyncRequestMinLen)) return std::nullopt;
  uint8_t traffic_class = 0;
  // A plain request too short for the class byte gets class 0, and any class other than 1 or 2 is
  // read as 0.
  if (event.size() >= mesh::kSyncRequestLen) {
    const uint8_t c = f::request_class.load(event.data());
    if (c == 1 || c == 2) traffic_class = c;
  }
  SyncRequest m{channel_of(event), f::seq.load(event.data()), f::request_id.load(event.data()),
                f::request_max_bytes.load(event.data()), traffic_class, checked};
  if (checked) {
    m.digest_from = f::request_digest_from.load(event.data());
    m.digest = f::request_digest.load(event.data());
  }
  return m;
}

std::optional<ResponsePart> parse_response_part(std::span<const uint8_t> event) {
  // Head and length are validated there; the payload is the `len` bytes after the part head.
  if (!mesh::check_response_part(event)) return std::nullopt;
  const uint32_t len = f::part_len.load(event.data());
  return ResponsePart{channel_of(event), f::part_request_id.load(event.data()), f::part_total.load(event.data()),
                      f::part_offset.load(event.data()), event.subspan(mesh::kResponsePartHeadLen, len)};
}

namespace {

// The response in `event`; each payload is `payload(offset, length)`.
template <typename Payload>
Result<SyncResponse, ReplicationParseError> parse_response_with(std::span<const uint8_t> event, Payload payload) {
  // The check walks the head and every entry first, so the loop below reads only offsets it has
  // accepted.
  if (auto checked = mesh::check_sync_response(event); !checked) return Err{checked.error()};
  SyncResponse m{{}, channel_of(event), f::seq.load(event.data()), f::response_first_retained.load(event.data()),
                 f::response_request_id.load(event.data())};
  const uint32_t count = f::response_count.load(event.data());
  // The check above has walked every counted entry, so the count is backed by bytes.
  m.entries.reserve(count);
  std::size_t at = mesh::kSyncResponseHeadLen;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t seq = f::entry_seq.load(event.data() + at);
    const uint32_t len = f::entry_len.load(event.data() + at);
    at += mesh::kSyncEntryHeadLen;
    // The `payload` callback decides whether the bytes are copied or shared.
    m.entries.push_back({seq, payload(at, len)});
    at += len;
  }
  return m;
}

}  // namespace

Result<SyncResponse, ReplicationParseError> parse_sync_response(std::span<const uint8_t> event) {
  return parse_response_with(event, [&](std::size_t at, std::size_t len) {
    // Each payload is copied, so the response does not depend on `event` staying alive.
    return wire::SharedBytes::copy_of(event.subspan(at, len));
  });
}

Result<SyncResponse, ReplicationParseError> parse_sync_response(const wire::SharedBytes& whole) {
  return parse_response_with(whole.span(), [&](std::size_t at, std::size_t len) {
    // Payloads share `whole`'s storage instead of being copied; an empty one is a default
    // `SharedBytes`, not a zero-length slice.
    return len == 0 ? wire::SharedBytes() : whole.slice(at, len);
  });
}

Result<SyncRefusal, ReplicationParseError> parse_sync_refusal(std::span<const uint8_t> event) {
  if (auto checked = mesh::check_sync_refusal(event); !checked) return Err{checked.error()};
  const std::size_t n = f::refusal_text_len.load(event.data());
  return SyncRefusal{std::string(reinterpret_cast<const char*>(event.data() + mesh::kSyncRefusalHeadLen), n),
                     channel_of(event),
                     f::seq.load(event.data()),
                     f::refusal_first_retained.load(event.data()),
                     f::refusal_request_id.load(event.data()),
                     static_cast<RefusalReason>(f::refusal_reason.load(event.data()))};
}

std::optional<ReplicationMessage> parse_replication_event(std::span<const uint8_t> event) {
  // Events under 3 bytes are dropped before the type byte is read; each parser then applies its
  // own length check.
  if (event.size() < 3) return std::nullopt;
  switch (f::type.load(event.data())) {
    case static_cast<uint8_t>(ReplicationType::Heartbeat):
      if (auto m = parse_heartbeat(event)) return ReplicationMessage(std::move(*m));
      return std::nullopt;
    case static_cast<uint8_t>(ReplicationType::SyncRequest):
    case static_cast<uint8_t>(ReplicationType::CheckedRequest):
      if (auto m = parse_sync_request(event)) return ReplicationMessage(std::move(*m));
      return std::nullopt;
    case static_cast<uint8_t>(ReplicationType::SyncResponse):
      // The parse error is discarded; callers of this dispatcher only see that nothing was
      // decoded.
      if (auto m = parse_sync_response(event)) return ReplicationMessage(std::move(*m));
      return std::nullopt;
    case static_cast<uint8_t>(ReplicationType::SyncRefusal):
      if (auto m = parse_sync_refusal(event)) return ReplicationMessage(std::move(*m));
      return std::nullopt;
    // Unknown types, and response parts, which go through `parse_response_part`, decode to nothing
    // here.
    default:
      return std::nullopt;
  }
}

}  // namespace qel::redex
