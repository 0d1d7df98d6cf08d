/*
 * Holds the field writers and the CommandReader that both the admin-event codec and the
 * blast-radius codec use. The writers append through wire::RecordWriter and never fail.
 * CommandReader wraps a wire record reader and makes errors sticky. Once a step fails, each later
 * call returns false without reading, and only the first error is kept. Callers can therefore
 * chain reads with && or || and report one error at the end, after finish has checked that the
 * input is used up. signing_head builds the fixed prefix that signed commands start with.
 */
#include "src/adapter/qel/grivix/command_codec.hpp"

#include "wire/src/codec/fixed.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <type_traits>
#include <utility>

namespace qel::grivix {

// The fallback return covers a kind value outside the enum.
std::string CommandRecordError::text() const {
  switch (kind) {
    case Kind::Record:
      return record.text();
    case Kind::UnknownVariant:
      return fmt::format("unknown {} {} at offset {}", what, value, offset);
    case Kind::NanosOutOfRange:
      return fmt::format("duration nanoseconds {} at offset {} are not below 1000000000", value, offset);
  }
  return "unknown command record error";
}

// A duration is its seconds varint, then its sub-second nanos varint; for example, 1.5 s writes 1,
// then 500000000.
void put_duration(wire::RecordWriter& w, wire::Duration d) {
  w.put_varint(d.secs());
  w.put_varint(d.subsec_nanos());
}

void put_daemon_ref(wire::RecordWriter& w, const DaemonRef& d) {
  w.put_varint(d.id);
  w.put_string(d.name);
}

// avoid_scope reads this index byte as 0 for Node and 1 for Peer, and otherwise as Global; Global
// writes no id.
void put_avoid_scope(wire::RecordWriter& w, const AvoidScope& scope) {
  w.put_u8(scope.index());
  if (const auto* n = std::get_if<AvoidScope::Node>(&scope.body)) w.put_varint(n->node);
  if (const auto* p = std::get_if<AvoidScope::Peer>(&scope.body)) w.put_varint(p->peer);
}

// size must be at least label.size() + 9. The buffer is zero-filled, the label copied in, a zero
// byte placed after it, and issued_at_ms stored little-endian after that. With the 19-byte admin
// label and size 28, the event is appended starting at byte 28.
std::vector<uint8_t> signing_head(std::string_view label, uint64_t issued_at_ms, std::size_t size) {
  std::vector<uint8_t> out(size, 0);
  std::copy(label.begin(), label.end(), out.begin());
  out[label.size()] = 0;
  wire::store_le<uint64_t>(out.data() + label.size() + 1, issued_at_ms);
  return out;
}

// Writes only the fields; callers write the tag byte first. The final else branch covers the six
// variants that carry only a node.
void put_admin_fields(wire::RecordWriter& w, const AdminEvent& event) {
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AdminEvent::EnterMaintenance>) {
          w.put_varint(v.node);
          // Unlike Drain, the duration here is preceded by an option byte and is written only when
          // present.
          w.put_option_tag(v.drain_for.has_value());
          if (v.drain_for) put_duration(w, *v.drain_for);
        } else if constexpr (std::is_same_v<T, AdminEvent::Drain>) {
          w.put_varint(v.node);
          put_duration(w, v.drain_for);
        } else if constexpr (std::is_same_v<T, AdminEvent::DropReplicas>) {
          w.put_varint(v.node);
          w.put_length(v.chains.size());
          for (uint64_t chain : v.chains) w.put_varint(chain);
        } else if constexpr (std::is_same_v<T, AdminEvent::FreezeCluster>) {
          put_duration(w, v.ttl);
        } else if constexpr (std::is_same_v<T, AdminEvent::ThawCluster>) {
          // no fields
        } else if constexpr (std::is_same_v<T, AdminEvent::FlushAvoidLists>) {
          put_avoid_scope(w, v.scope);
        } else if constexpr (std::is_same_v<T, AdminEvent::ForceEvictReplica>) {
          w.put_varint(v.chain);
          w.put_varint(v.victim);
        } else if constexpr (std::is_same_v<T, AdminEvent::ForceRestartDaemon>) {
          put_daemon_ref(w, v.daemon);
        } else if constexpr (std::is_same_v<T, AdminEvent::ForceCutover>) {
          w.put_varint(v.chain);
          w.put_varint(v.target);
        } else if constexpr (std::is_same_v<T, AdminEvent::KillMigration>) {
          w.put_varint(v.migration);
        } else {
          // ExitMaintenance, Cordon, Uncordon, RestartAllDaemons, ClearAvoidList, InvalidatePlacement
          w.put_varint(v.node);
        }
      },
      event.body);
}

template <typename T>
bool CommandReader::take(Result<T, wire::RecordError> r, T& out) {
  if (failed()) return false;
  if (!r) return fail(CommandRecordError::from(r.error()));
  out = *r;
  return true;
}

bool CommandReader::fail(CommandRecordError e) {
  // Only the first error is kept, so a later failure in a chain cannot hide its cause.
  if (!error_) error_ = std::move(e);
  return false;
}

bool CommandReader::tag(uint8_t& out, uint8_t count, std::string_view what) {
  // The offset is taken before the read, so an unknown-variant error points at the tag byte
  // itself.
  const std::size_t at = r_.offset();
  if (!u8(out)) return false;
  // For example, with count 16, any value from 16 to 255 is refused.
  if (out >= count) return fail(CommandRecordError::unknown_variant(what, out, at));
  return true;
}

bool CommandReader::u8(uint8_t& out) {
  if (failed()) return false;
  return take(r_.read_u8(), out);
}

bool CommandReader::varint(uint64_t& out) {
  if (failed()) return false;
  return take(r_.read_varint(), out);
}

bool CommandReader::option(bool& present) {
  if (failed()) return false;
  return take(r_.read_option_tag(), present);
}

bool CommandReader::length(std::size_t& out, std::size_t min_item_len) {
  if (failed()) return false;
  return take(r_.read_length(min_item_len), out);
}

bool CommandReader::raw(std::span<const uint8_t>& out, std::size_t n) {
  if (failed()) return false;
  return take(r_.read_raw(n), out);
}

bool CommandReader::duration(wire::Duration& out) {
  if (failed()) return false;
  uint64_t secs = 0;
  if (!take(r_.read_varint(), secs)) return false;
  // This offset is the start of the nanos varint, and the range error reports it.
  const std::size_t at = r_.offset();
  uint32_t nanos = 0;
  if (!take(r_.read_varint_u32(), nanos)) return false;
  // A carried-over second would re-encode differently and break the signature over it.
  if (nanos >= wire::Duration::kNanosPerSecond) return fail(CommandRecordError::nanos_out_of_range(nanos, at));
  out = wire::Duration(secs, nanos);
  return true;
}

bool CommandReader::daemon_ref(DaemonRef& out) {
  if (failed()) return false;
  std::string_view name;
  // out.id is already written if the name read then fails; the name is assigned into out.name only
  // after both reads succeed.
  if (!take(r_.read_varint(), out.id) || !take(r_.read_string(), name)) return false;
  out.name.assign(name);
  return true;
}

bool CommandReader::avoid_scope(AvoidScope& out) {
  uint8_t index = 0;
  // With a count of 3, the index is 0, 1 or 2, so the default branch is reached only for 2.
  if (!tag(index, 3, "avoid scope")) return false;
  uint64_t id = 0;
  switch (index) {
    case 0:
      if (!varint(id)) return false;
      out.body = AvoidScope::Node{id};
      return true;
    case 1:
      if (!varint(id)) return false;
      out.body = AvoidScope::Peer{id};
      return true;
    default:
      out.body = AvoidScope::Global{};
      return true;
  }
}

namespace {

// One alternative per tag, default-constructed, so that the decoder fills the right one.
template <std::size_t... I>
AdminEvent::Body admin_body_of(uint8_t tag, std::index_sequence<I...>) {
  AdminEvent::Body body;
  ((tag == I ? (void)body.emplace<I>() : (void)0), ...);
  return body;
}

}  // namespace

bool CommandReader::admin_fields(uint8_t tag, AdminEvent& out) {
  if (failed()) return false;
  // The tag is checked again because a caller may pass one that did not come from tag(); offset()
  // is the position after the tag byte.
  if (tag >= AdminEvent::kTagCount) return fail(CommandRecordError::unknown_variant("admin event tag", tag, offset()));
  out.body = admin_body_of(tag, std::make_index_sequence<AdminEvent::kTagCount>{});
  return std::visit(
      [this](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AdminEvent::EnterMaintenance>) {
          bool present = false;
          if (!varint(v.node) || !option(present)) return false;
          // When the option is absent, drain_for stays empty and no duration is read.
          if (!present) return true;
          wire::Duration d;
          if (!duration(d)) return false;
          v.drain_for = d;
          return true;
        } else if constexpr (std::is_same_v<T, AdminEvent::Drain>) {
          return varint(v.node) && duration(v.drain_for);
        } else if constexpr (std::is_same_v<T, AdminEvent::DropReplicas>) {
          std::size_t count = 0;
          // Each chain id is at least one byte, and that minimum is passed with the count.
          if (!varint(v.node) || !length(count, 1)) return false;
          v.chains.resize(count);
          for (uint64_t& chain : v.chains) {
            if (!varint(chain)) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, AdminEvent::FreezeCluster>) {
          return duration(v.ttl);
        } else if constexpr (std::is_same_v<T, AdminEvent::ThawCluster>) {
          return true;
        } else if constexpr (std::is_same_v<T, AdminEvent::FlushAvoidLists>) {
          return avoid_scope(v.scope);
        } else if constexpr (std::is_same_v<T, AdminEvent::ForceEvictReplica>) {
          return varint(v.chain) && varint(v.victim);
        } else if constexpr (std::is_same_v<T, AdminEvent::ForceRestartDaemon>) {
          return daemon_ref(v.daemon);
        } else if constexpr (std::is_same_v<T, AdminEvent::ForceCutover>) {
          return varint(v.chain) && varint(v.target);
        } else if constexpr (std::is_same_v<T, AdminEvent::KillMigration>) {
          return varint(v.migration);
        } else {
          // This covers the variants whose only field is the node.
          return varint(v.node);
        }
      },
      out.body);
}

bool CommandReader::finish() {
  if (failed()) return false;
  // This fails when the underlying reader's finish check fails; decoders call it last to reject
  // trailing bytes.
  const auto r = r_.finish();
  if (!r) return fail(CommandRecordError::from(r.error()));
  return true;
}

}  // namespace qel::grivix
