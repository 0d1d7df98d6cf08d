#pragma once
// The field encodings that admin commands, ICE actions and blast radii share, on top of the
// compact record encoding:
//
//   variant tag     one byte (every tag of these records is below 128)
//   duration        seconds varint, then nanoseconds varint (below 1,000,000,000)
//   DaemonRef       id varint, then the name as a text (length varint, UTF-8 bytes)
//   AvoidScope      the scope byte (0 Node, 1 Peer, 2 Global), then the id for Node and Peer
//
// `CommandReader` keeps the first error: after one read fails every later read fails too, so a
// decoder chains its reads and reports `error()` once. Not thread-safe per object.

#include "src/adapter/qel/grivix/admin_event.hpp"
#include "src/adapter/qel/grivix/command_record_error.hpp"
#include "src/adapter/qel/grivix/command_types.hpp"
#include "wire/src/codec/record.hpp"
#include "wire/src/duration.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::grivix {

void put_duration(wire::RecordWriter& w, wire::Duration d);
void put_daemon_ref(wire::RecordWriter& w, const DaemonRef& d);
void put_avoid_scope(wire::RecordWriter& w, const AvoidScope& scope);
// The common head of signing bytes: the label, one zero byte and `issued_at_ms` (u64
// little-endian), at the start of `size` bytes (the rest zero, for the caller to fill).
std::vector<uint8_t> signing_head(std::string_view label, uint64_t issued_at_ms, std::size_t size);
// The fields of `event` without its tag; an ICE action's encoding reuses them.
void put_admin_fields(wire::RecordWriter& w, const AdminEvent& event);

class CommandReader {
 public:
  explicit CommandReader(std::span<const uint8_t> in) : r_(in) {}

  // A tag byte; `what` names it in the error when it is `count` or above.
  bool tag(uint8_t& out, uint8_t count, std::string_view what);
  bool u8(uint8_t& out);
  bool varint(uint64_t& out);
  bool option(bool& present);
  // A sequence's item count, each item taking at least `min_item_len` bytes.
  bool length(std::size_t& out, std::size_t min_item_len);
  bool raw(std::span<const uint8_t>& out, std::size_t n);
  bool duration(wire::Duration& out);
  bool daemon_ref(DaemonRef& out);
  bool avoid_scope(AvoidScope& out);
  // The fields of the admin command with `tag` (below 16).
  bool admin_fields(uint8_t tag, AdminEvent& out);
  // Fails with TrailingBytes unless every byte was read.
  bool finish();

  bool failed() const { return error_.has_value(); }
  const CommandRecordError& error() const { return *error_; }
  std::size_t offset() const { return r_.offset(); }

 private:
  template <typename T>
  bool take(Result<T, wire::RecordError> r, T& out);
  bool fail(CommandRecordError e);

  wire::RecordReader r_;
  std::optional<CommandRecordError> error_;
};

}  // namespace qel::grivix
