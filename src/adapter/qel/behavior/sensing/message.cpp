/*
 * Encodes and decodes the sensing message and delivery records with the record writer and reader.
 * Each decoder first refuses empty or oversized events, then wraps a RecordReader in a FieldReader
 * and chains its typed reads with && in the same order the matching writer emits the fields. The
 * first failure stays in the FieldReader's error, and that error is what the decoder returns.
 * Element writers and readers are shared by SensingMessage, SensingDelivery and the public
 * decode_sensing_* helpers. Encoders build the whole record before checking it against
 * kMaxSensingRecordLen.
 */
#include "src/adapter/qel/behavior/sensing/message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace qel::sensing {

namespace {

using wire::RecordReader;
using wire::RecordWriter;
using Kind = SensingDecodeError::Kind;

// Length of an Ed25519 signature element, tied to the signature type by the static_assert in
// decode_sensing_sig64.
constexpr uint8_t kSig64Len = 64;

// Reads one record's fields in order; the first failure is kept and every later read fails, so a
// decoder chains reads with `&&` and returns `error` when the chain breaks.
class FieldReader {
 public:
  explicit FieldReader(RecordReader& r) : r_(r) {}

  // Empty is only the starting value: each false return from a member sets this first, so a caller
  // can return it as it stands.
  SensingDecodeError error{Kind::Empty};

  // Turns a reader failure into a Record error that carries the reader's offset and error; on
  // success moves the value into out.
  template <typename T>
  bool take(Result<T, wire::RecordError> got, T& out) {
    if (!got) return fail(SensingDecodeError{.kind = Kind::Record, .offset = got.error().offset, .record = got.error()});
    out = std::move(*got);
    return true;
  }
  template <typename T>
  bool take(Result<T, SensingDecodeError> got, T& out) {
    if (!got) return fail(got.error());
    out = std::move(*got);
    return true;
  }
  // Always returns false, so a failing step can be written as return fail(...).
  bool fail(SensingDecodeError e) {
    error = e;
    return false;
  }

  bool u64(uint64_t& out) { return take(r_.read_varint(), out); }
  bool u32(uint32_t& out) { return take(r_.read_varint_u32(), out); }
  bool u16(uint16_t& out) { return take(r_.read_varint_u16(), out); }
  bool text(std::string& out) {
    std::string_view v;
    if (!take(r_.read_string(), v)) return false;
    out.assign(v);
    return true;
  }
  bool bytes(std::vector<uint8_t>& out) {
    std::span<const uint8_t> v;
    if (!take(r_.read_bytes(), v)) return false;
    out.assign(v.begin(), v.end());
    return true;
  }
  // A fixed-size value behind its length byte(s).
  bool fixed(std::span<uint8_t> out) {
    // The offset is taken before the length, so the error points at the length prefix. For a
    // Key32, a prefix of 33 fails with value 33 and expected 32 and reads no payload; a prefix of
    // 32 then takes exactly 32 raw bytes.
    const size_t at = r_.offset();
    uint64_t len = 0;
    if (!u64(len)) return false;
    if (len != out.size()) return fail({.kind = Kind::FixedLength, .offset = at, .value = len, .expected = out.size()});
    std::span<const uint8_t> raw;
    if (!take(r_.read_raw(out.size()), raw)) return false;
    std::copy(raw.begin(), raw.end(), out.begin());
    return true;
  }
  bool duration(Duration& out) {
    const size_t at = r_.offset();
    uint64_t secs = 0;
    uint32_t nanos = 0;
    if (!u64(secs) || !u32(nanos)) return false;
    // Nanoseconds of a second or more carry into the seconds: secs 5 with nanos 2500000000 gives
    // carry 2 and becomes 7 s and 500000000 ns. A u32 holds at most 4 whole seconds, so only
    // seconds within 4 of the u64 maximum can overflow.
    const uint64_t carry = nanos / Duration::kNanosPerSecond;
    if (secs > std::numeric_limits<uint64_t>::max() - carry) return fail({.kind = Kind::DurationOverflow, .offset = at});
    out = Duration(secs + carry, nanos % Duration::kNanosPerSecond);
    return true;
  }
  bool optional_duration(OptDuration& out) {
    bool present = false;
    if (!take(r_.read_option_tag(), present)) return false;
    // Reset only after the tag has been read, so a bad tag leaves out untouched, and an absent tag
    // leaves it empty.
    out.reset();
    if (!present) return true;
    Duration d;
    if (!duration(d)) return false;
    out = d;
    return true;
  }
  bool marker() {
    const size_t at = r_.offset();
    uint32_t v = 0;
    if (!u32(v)) return false;
    // The marker must be exactly zero; any other value fails with its offset and value.
    if (v != 0) return fail({.kind = Kind::Marker, .offset = at, .value = v});
    return true;
  }
  bool count(CountPolicy& out) {
    const size_t at = r_.offset();
    uint32_t mode = 0;
    if (!u32(mode)) return false;
    // Modes 0 to 3 are accepted. Only Clamp and Bounded read a u16 value; for the other modes the
    // value stays 0.
    if (mode > 3) return fail({.kind = Kind::CountMode, .offset = at, .value = mode});
    out = CountPolicy{static_cast<CountPolicy::Mode>(mode), 0};
    if (out.mode == CountPolicy::Mode::Clamp || out.mode == CountPolicy::Mode::Bounded) return u16(out.value);
    return true;
  }
  bool finish() {
    Unit done;
    return take(r_.finish(), done);
  }

  RecordReader& reader() { return r_; }

 private:
  RecordReader& r_;
};

// Reads the target kind and refuses any value above 4, reporting the kind's offset. It then resets
// t so that no field of an earlier value survives, and reads only that kind's payload, in the
// layout write_sensing_target writes.
bool read_target(FieldReader& in, SensingTarget& t) {
  RecordReader& r = in.reader();
  const size_t at = r.offset();
  uint32_t kind = 0;
  if (!in.u32(kind)) return false;
  if (kind > 4) return in.fail({.kind = Kind::TargetKind, .offset = at, .value = kind});
  t = SensingTarget{};
  t.kind = static_cast<SensingTarget::Kind>(kind);
  switch (t.kind) {
    case SensingTarget::Kind::Any:
      return true;
    case SensingTarget::Kind::Node:
      return in.u64(t.node);
    case SensingTarget::Kind::Nodes: {
      size_t n = 0;
      if (!in.take(r.read_length(1), n)) return false;  // each id takes at least a byte
      t.nodes.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        uint64_t id = 0;
        if (!in.u64(id)) return false;
        t.nodes.push_back(id);
      }
      return true;
    }
    case SensingTarget::Kind::Id32:
      return in.fixed(t.id32);
    case SensingTarget::Kind::Tags: {
      size_t n = 0;
      if (!in.take(r.read_length(2), n)) return false;  // each pair takes at least two bytes
      t.tags.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        std::pair<std::string, std::string> pair;
        // The key comes before the value, the same order write_sensing_target uses.
        if (!in.text(pair.first) || !in.text(pair.second)) return false;
        t.tags.push_back(std::move(pair));
      }
      return true;
    }
  }
  return true;
}

// The interest fields every interest kind shares, from `name` to `count`.
bool read_interest_core(FieldReader& in, SensingMessage& m) {
  // Must keep the field order of write_interest_core; the first failed read stops the chain.
  return in.text(m.name) && in.bytes(m.constraints_bytes) && in.fixed(m.constraints_commitment) &&
         in.optional_duration(m.duration_a) && in.optional_duration(m.duration_b) && read_target(in, m.target) &&
         in.count(m.count);
}

// Field order must match read_interest_core. The count policy goes out as its mode, followed by
// its value for modes 1 and 3.
void write_interest_core(RecordWriter& w, const SensingMessage& m) {
  w.put_string(m.name);
  w.put_bytes(m.constraints_bytes);
  write_id32(w, m.constraints_commitment);
  write_optional_duration(w, m.duration_a);
  write_optional_duration(w, m.duration_b);
  write_sensing_target(w, m.target);
  write_tagged_u16(w, static_cast<uint8_t>(m.count.mode), m.count.value);
}

Result<std::vector<uint8_t>, SensingEncodeError> within_limit(std::vector<uint8_t> out) {
  // Checked once the whole record is built; the error carries the full encoded size.
  if (out.size() > kMaxSensingRecordLen) return SensingEncodeError{SensingEncodeError::Kind::TooLarge, out.size()};
  return out;
}

// The size checks made before any field is read.
std::optional<SensingDecodeError> refuse_size(std::span<const uint8_t> event) {
  // Empty is checked first, so a zero-length event reports Empty rather than a record error.
  if (event.empty()) return SensingDecodeError{.kind = Kind::Empty};
  if (event.size() > kMaxSensingRecordLen) return SensingDecodeError{.kind = Kind::TooLarge, .value = event.size()};
  return std::nullopt;
}

}  // namespace

std::string SensingEncodeError::text() const {
  switch (kind) {
    case Kind::TooLarge: return fmt::format("sensing record of {} bytes is too large (max {})", value, kMaxSensingRecordLen);
    case Kind::Serialize: return fmt::format("sensing record could not be written (code {})", value);
  }
  return "sensing record could not be encoded";
}

std::string SensingDecodeError::text() const {
  switch (kind) {
    case Kind::Empty: return "empty sensing event";
    case Kind::TooLarge: return fmt::format("sensing event of {} bytes is too large (max {})", value, kMaxSensingRecordLen);
    case Kind::Record: return record.text();
    case Kind::UnknownKind: return fmt::format("unknown sensing message kind {}", value);
    case Kind::FixedLength:
      return fmt::format("fixed-size field at offset {} announces {} bytes (expected {})", offset, value, expected);
    case Kind::DurationOverflow: return fmt::format("duration at offset {} overflows its seconds", offset);
    case Kind::Marker: return fmt::format("marker at offset {} is {} (expected 0)", offset, value);
    case Kind::TargetKind: return fmt::format("unknown sensing target kind {} at offset {}", value, offset);
    case Kind::CountMode: return fmt::format("unknown count policy mode {} at offset {}", value, offset);
    case Kind::Status: return fmt::format("delivery status {} at offset {} is above 2", value, offset);
    case Kind::DeliveryKind: return fmt::format("unknown delivery kind {} at offset {}", value, offset);
  }
  return "malformed sensing record";
}

// ---- element writers ----------------------------------------------------------------------

void write_optional_pair(RecordWriter& w, uint64_t a, uint32_t b) {
  // An all-ones b writes only tag 0 and drops a.
  if (b == std::numeric_limits<uint32_t>::max()) {
    w.put_option_tag(false);
    return;
  }
  w.put_option_tag(true);
  w.put_varint(a);
  w.put_varint(b);
}

void write_optional_duration(RecordWriter& w, const OptDuration& d) {
  // A present duration goes through write_optional_pair as its seconds and subsecond nanoseconds;
  // an empty one writes tag 0.
  if (d) {
    write_optional_pair(w, d->secs(), d->subsec_nanos());
  } else {
    w.put_option_tag(false);
  }
}

void write_duration(RecordWriter& w, Duration d) {
  w.put_varint(d.secs());
  w.put_varint(d.subsec_nanos());
}

void write_id32(RecordWriter& w, const Key32& v) {
  // A length prefix and then the raw bytes, the layout that fixed() reads back.
  w.put_length(v.size());
  w.put_raw(v);
}

void write_sensing_target(RecordWriter& w, const SensingTarget& t) {
  // The kind goes first, then only that kind's payload; read_target reads them in the same order.
  w.put_variant(static_cast<uint32_t>(t.kind));
  switch (t.kind) {
    case SensingTarget::Kind::Any:
      break;
    case SensingTarget::Kind::Node:
      w.put_varint(t.node);
      break;
    case SensingTarget::Kind::Nodes:
      w.put_length(t.nodes.size());
      for (uint64_t id : t.nodes) w.put_varint(id);
      break;
    case SensingTarget::Kind::Id32:
      write_id32(w, t.id32);
      break;
    case SensingTarget::Kind::Tags:
      w.put_length(t.tags.size());
      for (const auto& [k, v] : t.tags) {
        w.put_string(k);
        w.put_string(v);
      }
      break;
  }
}

void write_tagged_u16(RecordWriter& w, uint8_t mode, uint16_t value) {
  // Modes above 3 are clamped, so mode 7 is written as 3 together with its value. The value
  // follows only for modes 1 and 3; modes 0 and 2 write the mode alone.
  const uint8_t m = std::min<uint8_t>(mode, 3);
  w.put_variant(m);
  if (m == 1 || m == 3) w.put_varint(value);
}

void write_owner_cert_bytes(RecordWriter& w, const OwnerCertBytes& cert) {
  w.put_length(cert.size());
  w.put_raw(cert);
}

// ---- element readers ----------------------------------------------------------------------

Result<Key32, SensingDecodeError> decode_sensing_id32(RecordReader& r) {
  // Each element decoder wraps the caller's reader. On success that reader has moved past the
  // element and the caller goes on reading from it; no finish check is made here.
  FieldReader in(r);
  Key32 out{};
  if (!in.fixed(out)) return in.error;
  return out;
}

Result<wire::Ed25519Signature, SensingDecodeError> decode_sensing_sig64(RecordReader& r) {
  FieldReader in(r);
  wire::Ed25519Signature out{};
  static_assert(sizeof(out) == kSig64Len);
  if (!in.fixed(out)) return in.error;
  return out;
}

Result<SensingTarget, SensingDecodeError> decode_sensing_target(RecordReader& r) {
  FieldReader in(r);
  SensingTarget out;
  if (!read_target(in, out)) return in.error;
  return out;
}

// The certificate must announce exactly the length of OwnerCertBytes; any other length fails as
// FixedLength.
Result<OwnerCertBytes, SensingDecodeError> decode_owner_cert_element(RecordReader& r) {
  FieldReader in(r);
  OwnerCertBytes out{};
  if (!in.fixed(out)) return in.error;
  return out;
}

// ---- messages -----------------------------------------------------------------------------

Result<std::vector<uint8_t>, SensingEncodeError> SensingMessage::encode() const {
  std::vector<uint8_t> out;
  RecordWriter w(out);
  // The kind leads the record, and decode reads it first to choose the field layout.
  w.put_variant(kind);
  switch (kind) {
    // Kinds 0 and 3 share one layout and kinds 1 and 4 another; 3 and 4 only add owner_cert after
    // the switch.
    case 0:
    case 3:
      write_interest_core(w, *this);
      write_id32(w, interest_key);
      write_duration(w, duration_c);
      write_duration(w, duration_d);
      write_id32(w, owner_root);
      w.put_varint(node);
      break;
    case 1:
    case 4:
      w.put_varint(node);
      write_interest_core(w, *this);
      w.put_variant(0);  // marker
      write_id32(w, owner_root);
      write_id32(w, interest_key);
      write_duration(w, duration_c);
      write_duration(w, duration_d);
      break;
    case 2:
      write_id32(w, interest_key);
      if (notice_node) {
        w.put_option_tag(true);
        w.put_varint(*notice_node);
      } else {
        w.put_option_tag(false);
      }
      break;
    default:
      // Kinds above 4 cannot be encoded; the error's value is the kind.
      return SensingEncodeError{SensingEncodeError::Kind::Serialize, kind};
  }
  // Appended last, after each kind's own fields, the position decode reads it from.
  if (kind == 3 || kind == 4) write_owner_cert_bytes(w, owner_cert);
  return within_limit(std::move(out));
}

Result<SensingMessage, SensingDecodeError> SensingMessage::decode(std::span<const uint8_t> event) {
  // The size is refused before any reader is built.
  if (auto refused = refuse_size(event)) return *refused;
  RecordReader r(event);
  FieldReader in(r);
  SensingMessage m;
  uint32_t kind = 0;
  if (!in.u32(kind)) return in.error;
  // UnknownKind carries no offset because the kind is the first field.
  if (kind > 4) return SensingDecodeError{.kind = Kind::UnknownKind, .value = kind};
  m.kind = static_cast<uint8_t>(kind);
  bool ok = true;
  switch (m.kind) {
    case 0:
    case 3:
      ok = read_interest_core(in, m) && in.fixed(m.interest_key) && in.duration(m.duration_c) &&
           in.duration(m.duration_d) && in.fixed(m.owner_root) && in.u64(m.node);
      break;
    case 1:
    case 4:
      ok = in.u64(m.node) && read_interest_core(in, m) && in.marker() && in.fixed(m.owner_root) &&
           in.fixed(m.interest_key) && in.duration(m.duration_c) && in.duration(m.duration_d);
      break;
    case 2: {
      bool present = false;
      // Kind 2 reads the key and then an option tag. notice_node is set only when the tag says
      // present and stays empty otherwise.
      ok = in.fixed(m.interest_key) && in.take(r.read_option_tag(), present);
      if (ok && present) {
        uint64_t n = 0;
        ok = in.u64(n);
        m.notice_node = n;
      }
      break;
    }
  }
  if (ok && (m.kind == 3 || m.kind == 4)) ok = in.fixed(m.owner_cert);
  // finish runs only after every field has been read, so a bad field and leftover bytes both come
  // back through the stored error.
  if (!ok || !in.finish()) return in.error;
  return m;
}

// ---- deliveries ---------------------------------------------------------------------------

Result<std::vector<uint8_t>, SensingEncodeError> sensing_record_encode(const SensingDelivery& d) {
  // Writes the delivery fields in the order SensingDelivery::decode reads them, with the signature
  // last as a length-prefixed raw block.
  std::vector<uint8_t> out;
  RecordWriter w(out);
  write_id32(w, d.interest_key);
  w.put_varint(d.node);
  w.put_varint(d.epoch);
  w.put_string(d.name);
  w.put_varint(d.revision);
  w.put_varint(d.status);
  w.put_variant(d.kind.wire_tag());
  // The tag is written through wire_tag, so a tag above 5 goes out as 5; the detail follows only
  // when that written tag is 1.
  if (d.kind.wire_tag() == DeliveryKind::kDetail) w.put_varint(d.kind.detail);
  write_optional_duration(w, d.reading);
  w.put_varint(d.seq);
  write_duration(w, d.interval);
  write_id32(w, d.owner_root);
  w.put_length(d.signature.size());
  w.put_raw(d.signature);
  return within_limit(std::move(out));
}

Result<SensingDelivery, SensingDecodeError> SensingDelivery::decode(std::span<const uint8_t> event) {
  if (auto refused = refuse_size(event)) return *refused;
  RecordReader r(event);
  FieldReader in(r);
  SensingDelivery d;
  if (!in.fixed(d.interest_key) || !in.u64(d.node) || !in.u64(d.epoch) || !in.text(d.name) || !in.u64(d.revision)) {
    return in.error;
  }
  // Offsets are taken before each value, so a range error points at the start of its field.
  const size_t status_at = r.offset();
  uint32_t status = 0;
  if (!in.u32(status)) return in.error;
  if (status > 2) return SensingDecodeError{.kind = Kind::Status, .offset = status_at, .value = status};
  d.status = static_cast<uint8_t>(status);
  const size_t kind_at = r.offset();
  uint32_t tag = 0;
  if (!in.u32(tag)) return in.error;
  // Tags 0 to 5 are accepted, and only tag 1 is followed by a u16 detail.
  if (tag > DeliveryKind::kRegistration) return SensingDecodeError{.kind = Kind::DeliveryKind, .offset = kind_at, .value = tag};
  d.kind.tag = static_cast<uint8_t>(tag);
  if (tag == DeliveryKind::kDetail && !in.u16(d.kind.detail)) return in.error;
  // The remaining fields, then finish; the signature is read as a fixed element of its own size.
  if (!in.optional_duration(d.reading) || !in.u64(d.seq) || !in.duration(d.interval) || !in.fixed(d.owner_root) ||
      !in.fixed(d.signature) || !in.finish()) {
    return in.error;
  }
  return d;
}

}  // namespace qel::sensing
