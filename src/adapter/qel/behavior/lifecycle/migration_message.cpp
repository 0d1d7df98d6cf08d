/*
 * Decodes and encodes the migration protocol's messages. Every message starts with a type byte and
 * a little-endian u64 daemon origin; the remaining fixed fields sit at offsets named in
 * message_field, and some types add a variable tail: a snapshot chunk, a failure reason, or a list
 * of buffered events. `decode` checks the type and the fixed length against two tables indexed by
 * type, then reads the fixed fields or hands off to a per-type decoder that bounds every length by
 * the bytes left. `encode` writes the type and origin, then visits the body with a writer that
 * refuses lengths too wide for their fields.
 */
#include "src/adapter/qel/behavior/lifecycle/migration_message.hpp"

#include "wire/src/bug.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>

namespace qel::lifecycle {

namespace {

// The fixed part of each message type, in type order, and its name in "truncated {}".
constexpr std::array<std::size_t, kMigrationMessageTypes> kMessageFixedLength = {17, 29, 17, 49, 17, 9, 11,
                                                                                 13, 9,  17, 33, 26, 25};
// Indexed by type like the length table above. The fixed lengths add up field by field:
// SnapshotReady 29 = 1 type + 8 origin + 8 seq_through + 3 × 4 for index, total and chunk length.
constexpr std::array<std::string_view, kMigrationMessageTypes> kMessageTruncatedName = {
    "TakeSnapshot",   "SnapshotReady", "RestoreComplete", "ReplayComplete", "CutoverNotify",
    "CleanupComplete", "MigrationFailed header", "BufferedEvents", "ActivateTarget", "ActivateAck",
    "SnapshotSource", "SourceSettled", "SettledAck"};

// Wire strings carry a two-byte little-endian u16 length prefix.
constexpr std::size_t kWireStringLenLen = 2;
// The largest values u32 and u16 length fields can carry; encode refuses anything longer.
constexpr uint64_t kMessageU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kMessageU16Max = std::numeric_limits<uint16_t>::max();

namespace message_field {
// Fields of different types share offsets because each type reads only its own: word, reason and
// event_count all start at 9, right after the origin.
inline constexpr wire::FixedInt<uint8_t> type{0};
inline constexpr wire::FixedInt<uint64_t> daemon_origin{type.end()};
// The second u64 of TakeSnapshot, SnapshotReady, RestoreComplete, ReplayComplete, CutoverNotify,
// ActivateAck and the three settle messages: target_node, seq_through or replayed_through.
inline constexpr wire::FixedInt<uint64_t> word{daemon_origin.end()};
inline constexpr wire::FixedInt<uint32_t> chunk_index{word.end()};         // SnapshotReady
inline constexpr wire::FixedInt<uint32_t> total_chunks{chunk_index.end()};  // SnapshotReady
inline constexpr wire::FixedInt<uint32_t> chunk_len{total_chunks.end()};    // SnapshotReady
inline constexpr std::size_t chunk = chunk_len.end();                      // SnapshotReady
// ReplayComplete's head link fills the 32 bytes from 17 to 49.
inline constexpr std::size_t head_link = word.end();                       // ReplayComplete
inline constexpr wire::FixedInt<uint16_t> reason{daemon_origin.end()};     // MigrationFailed
inline constexpr wire::FixedInt<uint32_t> event_count{daemon_origin.end()};  // BufferedEvents
// SnapshotSource, SourceSettled, SettledAck: the snapshot's stamp after its seq_through (`word`).
inline constexpr wire::FixedInt<uint64_t> created_at{word.end()};
// SnapshotSource's source node and SourceSettled's outcome both start at 25, right after the
// 16-byte snapshot mark.
inline constexpr wire::FixedInt<uint64_t> source_node{created_at.end()};  // SnapshotSource
inline constexpr wire::FixedInt<uint8_t> outcome{created_at.end()};       // SourceSettled
// These assertions tie the offsets to the length table, so any field change that shifts another
// fails to compile.
static_assert(chunk == 29 && head_link + kCausalLinkLen == 49 && reason.end() == 11 && event_count.end() == 13);
static_assert(source_node.end() == 33 && outcome.end() == 26 && created_at.end() == 25);
}  // namespace message_field

// A buffered event: link, payload length, payload, stamp.
namespace buffered_event_field {
// An event is 32 link bytes, a u32 payload length at 32, the payload from 36, then an 8-byte
// stamp, so an empty event takes 44 bytes.
inline constexpr wire::FixedInt<uint32_t> payload_len{kCausalLinkLen};
inline constexpr std::size_t payload = payload_len.end();
inline constexpr std::size_t stamp_len = 8;
static_assert(payload + stamp_len == kMinBufferedEventSize);
}  // namespace buffered_event_field

MigrationError failed(std::string text) { return MigrationError::state_failed(std::move(text)); }

// The standard description of the first UTF-8 error in `text`, which is known to hold one: the
// length of the invalid sequence and where it starts, or that the text ends inside a sequence.
std::string describe_utf8_error(std::string_view text) {
  std::size_t at = 0;
  // Advances `at` past each character next_utf8_char accepts, stopping at the first refused
  // sequence; reaching the end would mean the text was valid.
  while (wire::next_utf8_char(text, at)) {
  }
  if (at >= text.size()) bug("describe_utf8_error called on valid UTF-8");
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  // The accepted range of the second byte, by lead byte; later bytes are plain continuations.
  std::size_t width = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  // Leads C2–DF open two-byte sequences. E0 and F0 raise the second byte's floor against overlong
  // forms, and ED and F4 lower its ceiling against surrogates and code points past U+10FFFF. Any
  // other lead keeps width 0 and counts as one bad byte.
  if (lead >= 0xC2 && lead <= 0xDF) width = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) width = 3, lo = lead == 0xE0 ? 0xA0 : 0x80, hi = lead == 0xED ? 0x9F : 0xBF;
  else if (lead >= 0xF0 && lead <= 0xF4) width = 4, lo = lead == 0xF0 ? 0x90 : 0x80, hi = lead == 0xF4 ? 0x8F : 0xBF;
  // `bad` grows with each accepted continuation byte. For E2 82 41, the 82 is accepted and the 41
  // is not, so the result is a 2-byte invalid sequence at the lead. E2 82 at the end of the text
  // reports an incomplete sequence instead.
  std::size_t bad = 1;
  for (std::size_t k = 1; width != 0 && k < width; ++k) {
    if (at + k >= text.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", at);
    const uint8_t b = byte(at + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
    bad = k + 1;
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, at);
}

// The length table already guarantees the 29 header bytes, so the subtraction before the chunk
// copy cannot wrap. Total 4 with index 4 fails as out of range.
Result<MigrationMessage, MigrationError> decode_snapshot_ready(std::span<const uint8_t> m) {
  const uint32_t total = message_field::total_chunks.load(m.data());
  const uint32_t index = message_field::chunk_index.load(m.data());
  const uint32_t len = message_field::chunk_len.load(m.data());
  if (total == 0) return failed("SnapshotReady: total_chunks must be >= 1");
  if (total > kMaxTotalChunks) {
    return failed(fmt::format("SnapshotReady: total_chunks {} exceeds MAX_TOTAL_CHUNKS ({})", total, kMaxTotalChunks));
  }
  if (index >= total) {
    return failed(fmt::format("SnapshotReady: chunk_index {} out of range for total_chunks {}", index, total));
  }
  if (len > kMaxSnapshotChunkSize) {
    return failed(
        fmt::format("SnapshotReady: chunk len {} exceeds MAX_SNAPSHOT_CHUNK_SIZE ({})", len, kMaxSnapshotChunkSize));
  }
  if (m.size() - message_field::chunk < len) return failed("truncated snapshot payload");
  const auto chunk = m.subspan(message_field::chunk, len);
  return MigrationMessage{MigrationMessage::SnapshotReady{message_field::daemon_origin.load(m.data()),
                                                          message_field::word.load(m.data()), index, total,
                                                          std::vector<uint8_t>(chunk.begin(), chunk.end())}};
}

// Codes 0, 1, 2 and 4 end at the code, 3 and 5 carry a wire string, and 6 carries one attempts
// byte; the cursor starts at 11, right after the code.
Result<MigrationMessage, MigrationError> decode_failed(std::span<const uint8_t> m) {
  using Code = MigrationFailureReason::Code;
  const uint16_t code = message_field::reason.load(m.data());
  MigrationMessage::MigrationFailed out{message_field::daemon_origin.load(m.data()), {}};
  MessageCursor at{m, message_field::reason.end()};
  switch (code) {
    case 0:
    case 1:
    case 2:
    case 4: out.reason = MigrationFailureReason::of(static_cast<Code>(code)); break;
    case 3:
    case 5: {
      const bool state = code == 3;
      auto text = decode_wire_string(at, state ? "StateFailed message" : "IdentityTransportFailed message");
      if (!text) return std::move(text).error();
      out.reason = state ? MigrationFailureReason::state_failed(std::move(*text))
                         : MigrationFailureReason::identity_transport_failed(std::move(*text));
      break;
    }
    case 6:
      if (at.left() == 0) return failed("truncated NotReadyTimeout attempts field");
      out.reason = MigrationFailureReason::not_ready_timeout(m[at.pos]);
      break;
    default: return failed(fmt::format("unknown MigrationFailureReason code {}", code));
  }
  return MigrationMessage{std::move(out)};
}

Result<MigrationMessage, MigrationError> decode_buffered(std::span<const uint8_t> m) {
  // The length table guarantees 13 bytes, so `remaining` cannot wrap.
  const std::size_t remaining = m.size() - message_field::event_count.end();
  const uint32_t count = message_field::event_count.load(m.data());
  // Each event needs at least 44 bytes, so 100 remaining bytes admit at most 2 events; the count
  // is bounded this way before it sizes the reservation.
  const std::size_t max_possible = remaining / kMinBufferedEventSize;
  if (count > kMaxBufferedEvents || count > max_possible) {
    return failed(fmt::format(
        "BufferedEvents: count {} exceeds bound (remaining={}, min_event_size={}, max_possible={}, hard_cap={})", count,
        remaining, kMinBufferedEventSize, max_possible, kMaxBufferedEvents));
  }
  MigrationMessage::BufferedEvents out{message_field::daemon_origin.load(m.data()), {}};
  out.events.reserve(count);
  MessageCursor at{m, message_field::event_count.end()};
  for (uint32_t i = 0; i < count; ++i) {
    // The 36 bytes of link and payload length must be present before the length is read.
    if (at.left() < buffered_event_field::payload) return failed("truncated buffered event");
    const uint8_t* event = m.data() + at.pos;
    const uint32_t len = buffered_event_field::payload_len.load(event);
    if (len > kMaxBufferedEventPayload) {
      return failed(fmt::format("buffered event payload {} exceeds per-event cap {}", len, kMaxBufferedEventPayload));
    }
    // The payload and the 8-byte stamp must fit in what follows those 36 bytes; after the check
    // above, the left side cannot wrap.
    if (at.left() - buffered_event_field::payload < std::size_t{len} + buffered_event_field::stamp_len) {
      return failed("truncated event payload");
    }
    CausalEvent e;
    e.link = CausalLink::load(event);
    // An empty payload leaves the event's payload default-constructed.
    if (len != 0) e.payload = wire::SharedBytes::copy_of(std::span(event + buffered_event_field::payload, len));
    e.timestamp_ns = wire::load_le<uint64_t>(event + buffered_event_field::payload + len);
    out.events.push_back(std::move(e));
    at.pos += buffered_event_field::payload + len + buffered_event_field::stamp_len;
  }
  return MigrationMessage{std::move(out)};
}

// Appends `v` at the end of `out`.
template <typename T>
void put(std::vector<uint8_t>& out, T v) {
  wire::append_le<T>(out, v);
}

// Grows `out` by 32 bytes and lets the link write its fields in place.
void put_link(std::vector<uint8_t>& out, const CausalLink& link) {
  const std::size_t at = out.size();
  out.resize(at + kCausalLinkLen);
  link.store(out.data() + at);
}

void put_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

MigrationError too_long(std::string_view what, uint64_t len) {
  return failed(fmt::format("{} length {} exceeds u32::MAX", what, len));
}

}  // namespace

// Payloads compare by content, so equal bytes held in different buffers make equal events.
bool operator==(const CausalEvent& x, const CausalEvent& y) {
  return x.link == y.link && x.timestamp_ns == y.timestamp_ns &&
         std::ranges::equal(x.payload.span(), y.payload.span());
}

// Every body alternative has a daemon_origin field, which the visitor reads whatever the type.
uint64_t MigrationMessage::daemon_origin() const {
  return std::visit([](const auto& m) { return m.daemon_origin; }, body);
}

// Reads the two-byte length, then that many bytes, then checks UTF-8; the cursor moves only on
// success. A prefix of 5 with only 3 bytes behind it fails as a truncated body.
Result<std::string, MigrationError> decode_wire_string(MessageCursor& at, std::string_view field_name) {
  if (at.left() < kWireStringLenLen) return failed(fmt::format("truncated {} length prefix", field_name));
  const uint16_t len = wire::load_le<uint16_t>(at.bytes.data() + at.pos);
  if (at.left() - kWireStringLenLen < len) return failed(fmt::format("truncated {} body", field_name));
  std::string text(reinterpret_cast<const char*>(at.bytes.data() + at.pos + kWireStringLenLen), len);
  if (!wire::is_valid_utf8(text)) {
    return failed(fmt::format("{} is not valid UTF-8: {}", field_name, describe_utf8_error(text)));
  }
  at.pos += kWireStringLenLen + len;
  return text;
}

Result<MigrationMessage, MigrationError> MigrationMessage::decode(std::span<const uint8_t> m) {
  // The type is checked before the fixed length, so every load in the switches below stays within
  // the message.
  if (m.empty()) return failed("empty message");
  const uint8_t type = message_field::type.load(m.data());
  if (type >= kMigrationMessageTypes) return failed(fmt::format("unknown message type: {}", type));
  if (m.size() < kMessageFixedLength[type]) return failed(fmt::format("truncated {}", kMessageTruncatedName[type]));

  const uint64_t origin = message_field::daemon_origin.load(m.data());
  switch (type) {
    case 0: return MigrationMessage{TakeSnapshot{origin, message_field::word.load(m.data())}};
    case 1: return decode_snapshot_ready(m);
    case 2: return MigrationMessage{RestoreComplete{origin, message_field::word.load(m.data())}};
    case 3:
      return MigrationMessage{
          ReplayComplete{origin, message_field::word.load(m.data()), CausalLink::load(m.data() + message_field::head_link)}};
    case 4: return MigrationMessage{CutoverNotify{origin, message_field::word.load(m.data())}};
    case 5: return MigrationMessage{CleanupComplete{origin}};
    case 6: return decode_failed(m);
    case 7: return decode_buffered(m);
    case 8: return MigrationMessage{ActivateTarget{origin}};
    case 9: return MigrationMessage{ActivateAck{origin, message_field::word.load(m.data())}};
    default: break;
  }
  // Types 10 to 12 share the snapshot mark, with seq_through at 9 and created_at at 17.
  const SnapshotMark mark{message_field::word.load(m.data()), message_field::created_at.load(m.data())};
  switch (type) {
    case 10: return MigrationMessage{SnapshotSource{origin, mark, message_field::source_node.load(m.data())}};
    case 11: {
      const uint8_t outcome = message_field::outcome.load(m.data());
      // Outcome values above Retired's are not SettleOutcome values and are refused.
      if (outcome > static_cast<uint8_t>(SettleOutcome::Retired)) {
        return failed(fmt::format("unknown SourceSettled outcome {}", outcome));
      }
      return MigrationMessage{SourceSettled{origin, mark, static_cast<SettleOutcome>(outcome)}};
    }
    // Only type 12 reaches this branch, since type values at or above the table size were refused
    // earlier.
    default: return MigrationMessage{SettledAck{origin, mark}};
  }
}

// The type byte and origin go first for every body; visiting with the Writer then appends the rest
// or returns the error that ends the encoding.
Result<std::vector<uint8_t>, MigrationError> MigrationMessage::encode() const {
  std::vector<uint8_t> out;
  out.reserve(128);
  put<uint8_t>(out, type());
  put<uint64_t>(out, daemon_origin());
  // Writes what follows the origin; a length that does not fit its field is the error.
  struct Writer {
    std::vector<uint8_t>& out;
    using Outcome = std::optional<MigrationError>;

    Outcome word(uint64_t v) {
      put<uint64_t>(out, v);
      return std::nullopt;
    }
    Outcome operator()(const TakeSnapshot& m) { return word(m.target_node); }
    Outcome operator()(const SnapshotReady& m) {
      // The chunk length is checked before any of this body is written.
      if (m.snapshot_bytes.size() > kMessageU32Max) return too_long("snapshot_bytes", m.snapshot_bytes.size());
      put<uint64_t>(out, m.seq_through);
      put<uint32_t>(out, m.chunk_index);
      put<uint32_t>(out, m.total_chunks);
      put<uint32_t>(out, static_cast<uint32_t>(m.snapshot_bytes.size()));
      put_bytes(out, m.snapshot_bytes);
      return std::nullopt;
    }
    Outcome operator()(const RestoreComplete& m) { return word(m.seq_through); }
    Outcome operator()(const ReplayComplete& m) {
      put<uint64_t>(out, m.replayed_through);
      put_link(out, m.head_link);
      return std::nullopt;
    }
    Outcome operator()(const CutoverNotify& m) { return word(m.target_node); }
    Outcome operator()(const CleanupComplete&) { return std::nullopt; }
    Outcome operator()(const MigrationFailed& m) {
      using Code = MigrationFailureReason::Code;
      put<uint16_t>(out, static_cast<uint16_t>(m.reason.code));
      // Only these two codes carry text, and NotReadyTimeout carries its attempts byte; all other
      // codes end at the code, as decode_failed expects.
      switch (m.reason.code) {
        case Code::StateFailed:
        case Code::IdentityTransportFailed: {
          const std::string& text = m.reason.message;
          // The u16 bound matches the length prefix that decode_wire_string reads.
          if (text.size() > kMessageU16Max) {
            return failed(fmt::format("failure reason message length {} exceeds u16::MAX", text.size()));
          }
          put<uint16_t>(out, static_cast<uint16_t>(text.size()));
          put_bytes(out, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
          return std::nullopt;
        }
        case Code::NotReadyTimeout: put<uint8_t>(out, m.reason.attempts); return std::nullopt;
        default: return std::nullopt;
      }
    }
    Outcome operator()(const BufferedEvents& m) {
      if (m.events.size() > kMessageU32Max) return too_long("events", m.events.size());
      put<uint32_t>(out, static_cast<uint32_t>(m.events.size()));
      // Each event is written as link, payload length, payload and stamp, in the layout
      // buffered_event_field describes.
      for (const CausalEvent& e : m.events) {
        if (e.payload.size() > kMessageU32Max) return too_long("event payload", e.payload.size());
        put_link(out, e.link);
        put<uint32_t>(out, static_cast<uint32_t>(e.payload.size()));
        put_bytes(out, e.payload.span());
        put<uint64_t>(out, e.timestamp_ns);
      }
      return std::nullopt;
    }
    Outcome operator()(const ActivateTarget&) { return std::nullopt; }
    Outcome operator()(const ActivateAck& m) { return word(m.replayed_through); }
    // Writes seq_through and then created_at_ns, in the order decode reads them at offsets 9 and
    // 17.
    Outcome mark(const SnapshotMark& s) {
      put<uint64_t>(out, s.seq_through);
      put<uint64_t>(out, s.created_at_ns);
      return std::nullopt;
    }
    Outcome operator()(const SnapshotSource& m) {
      // mark cannot fail, so its result is dropped before the source node follows at offset 25.
      mark(m.snapshot);
      return word(m.source_node);
    }
    Outcome operator()(const SourceSettled& m) {
      mark(m.snapshot);
      put<uint8_t>(out, static_cast<uint8_t>(m.outcome));
      return std::nullopt;
    }
    Outcome operator()(const SettledAck& m) { return mark(m.snapshot); }
  };
  // An error from any alternative is returned in place of the bytes written so far.
  if (auto error = std::visit(Writer{out}, body)) return std::move(*error);
  return out;
}

}  // namespace qel::lifecycle
