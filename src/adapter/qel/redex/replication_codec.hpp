#pragma once
// The bytes of the four replication messages (layout: mesh/delivery/replication_layout.hpp).
//
// Encoders size the frame once and never fail: a response writes its entry count and each length
// saturated at the u32 maximum (the payload itself is always copied whole); a refusal's text is
// cut to at most 65,535 bytes at a UTF-8 character boundary.
//
// Decoders take one event payload. A heartbeat needs the word 0x0E00, type 34, 52 bytes and a
// role below 4; a request either the word, type 32 and 55 bytes (the plain form; a 55-byte request
// has no class byte and reads as class 0), or type 36 and 72 bytes (the checked form, decoded with
// `checked` true and its digest range); a class byte other than 1 or 2 reads as 0; both give
// nothing otherwise. The request encoder writes the form `checked` names.
// Responses and refusals are checked as the node's receive path checks them (`check_sync_response`,
// `check_sync_refusal`) and fail with that check's `ReplicationParseError`; a response's payloads
// are copied into buffers of their own, so the message does not hold the packet. Bytes after the
// last field are ignored. Pure and thread-safe.

#include "src/adapter/qel/mesh/delivery/storage_delivery.hpp"
#include "src/adapter/qel/redex/replication_message.hpp"
#include "wire/src/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace qel::redex {

using mesh::ReplicationParseError;

// The longest refusal text on the wire.
inline constexpr std::size_t kMaxRefusalText = 65'535;

// One decoded message.
using ReplicationMessage = std::variant<Heartbeat, SyncRequest, SyncResponse, SyncRefusal>;

std::vector<uint8_t> encode_heartbeat(const Heartbeat& m);
std::vector<uint8_t> encode_sync_request(const SyncRequest& m);
std::vector<uint8_t> encode_sync_response(const SyncResponse& m);
std::vector<uint8_t> encode_sync_refusal(const SyncRefusal& m);

// One slice of an encoded response too large for a frame (type 37). `bytes` views the event it was
// read from.
struct ResponsePart {
  wire::ChannelId channel;
  uint64_t request_id = 0;
  uint32_t total = 0;   // the whole response's length
  uint32_t offset = 0;  // where this slice lies in it
  std::span<const uint8_t> bytes;
};

// The length of `m` encoded (`encode_sync_response`): it fits one message of `max_message` bytes
// when this is at most `max_message`.
std::size_t encoded_response_len(const SyncResponse& m);
// The most a batch may cost (each entry its payload and 12 bytes) for its response to fit one
// message of `max_message` bytes: the message less the response's own head; at least 1 (a budget
// of 0 would ask for the largest batch), at most the u32 maximum.
uint32_t one_message_budget(std::size_t max_message);

// A response too large for one frame, cut into parts of at most `max_frame` bytes each: part `i`
// is made when asked for, from the response's head and its entries' payloads (whose buffers the
// cutter shares), so the whole encoded response never sits in memory. The parts are exactly the
// consecutive slices of `encode_sync_response(m)`, each behind a part head that carries the
// response's channel, its request id, its total length and the slice's offset. Immutable once
// made; thread-safe to read.
class ResponseParts {
 public:
  ResponseParts(SyncResponse m, std::size_t max_frame);

  std::size_t total() const noexcept { return total_; }  // the encoded response's length
  std::size_t count() const noexcept { return (total_ + slice_ - 1) / slice_; }
  uint64_t request_id() const noexcept { return response_.request_id; }
  const wire::ChannelId& channel() const noexcept { return response_.channel; }
  std::vector<uint8_t> part(std::size_t i) const;

 private:
  // Copies [at, at + out.size()) of the encoded response into `out`.
  void copy(std::size_t at, std::span<uint8_t> out) const;

  SyncResponse response_;
  std::size_t slice_ = 1;
  std::size_t total_ = 0;
  std::vector<uint8_t> heads_;       // the response head, then each entry's 12-byte head
  std::vector<std::size_t> starts_;  // where entry i's head begins in the encoded response
};
// A part, or nothing when it fails `check_response_part`.
std::optional<ResponsePart> parse_response_part(std::span<const uint8_t> event);

// `text` cut to at most `max` bytes, at the last UTF-8 character boundary at or below it.
std::string_view cut_utf8(std::string_view text, std::size_t max);

std::optional<Heartbeat> parse_heartbeat(std::span<const uint8_t> event);
std::optional<SyncRequest> parse_sync_request(std::span<const uint8_t> event);
Result<SyncResponse, ReplicationParseError> parse_sync_response(std::span<const uint8_t> event);
// The same over a buffer the caller hands over whole (a response joined from its parts): the
// payloads are slices of `whole`, which they keep alive, instead of copies.
Result<SyncResponse, ReplicationParseError> parse_sync_response(const wire::SharedBytes& whole);
Result<SyncRefusal, ReplicationParseError> parse_sync_refusal(std::span<const uint8_t> event);

// The message of an event by its type byte (byte 2), or nothing when it does not decode.
std::optional<ReplicationMessage> parse_replication_event(std::span<const uint8_t> event);

}  // namespace qel::redex
