/*
 * Reads and writes the capability fold's record body, and turns a verified record into a
 * capability index entry. decode reads fields in the same fixed order encode writes them, using
 * helpers for option tags, fixed-size id lists and socket addresses. handle verifies the record,
 * refuses generation 0, builds the entry with capability_entry_of, applies it to the shared index
 * and maps the index's outcome onto FoldOutcome. stats reads the index's counters.
 */
#include "src/adapter/qel/behavior/fold/capability_fold.hpp"

#include <algorithm>

namespace qel::fold {

using wire::RecordError;

namespace {

// The option tag is read first, and read is called only when the tag is set, so an absent field
// consumes just the tag. Errors from either step pass through unchanged.
template <typename T>
Result<std::optional<T>, RecordError> optional_of(FoldReader& in, auto read) {
  auto present = in.tag();
  if (!present) return present.error();
  if (!*present) return std::optional<T>{};
  auto value = read();
  if (!value) return value.error();
  return std::optional<T>(std::move(*value));
}

template <std::size_t N>
Result<std::vector<std::array<uint8_t, N>>, RecordError> fixed_ids(FoldReader& in) {
  auto n = in.count();
  if (!n) return n.error();
  std::vector<std::array<uint8_t, N>> out;
  // The reservation goes through reserve_for with N bytes per id. Each id is then read as exactly
  // N raw bytes.
  out.reserve(in.reserve_for(*n, N));
  for (uint64_t i = 0; i < *n; ++i) {
    auto bytes = in.raw(N);
    if (!bytes) return bytes.error();
    std::array<uint8_t, N> id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    out.push_back(id);
  }
  return out;
}

Result<wire::SocketAddr, RecordError> socket_addr(FoldReader& in) {
  const std::size_t at = in.offset();
  auto variant = in.u32();
  if (!variant) return variant.error();
  // Only variant 0 (IPv4) and variant 1 (IPv6) are accepted. Any other value fails with the
  // variant's offset and code 1.
  if (*variant > 1) return RecordError{RecordError::Kind::VarintTooLarge, at, 1};
  auto ip = in.raw(*variant == 0 ? 4 : 16);
  if (!ip) return ip.error();
  auto port = in.u16();
  if (!port) return port.error();
  if (*variant == 0) {
    wire::SocketAddr::V4Bytes v4{};
    std::copy(ip->begin(), ip->end(), v4.begin());
    return wire::SocketAddr::v4(v4, *port);
  }
  wire::SocketAddr::V6Bytes v6{};
  std::copy(ip->begin(), ip->end(), v6.begin());
  return wire::SocketAddr::v6(v6, *port);
}

// The field order must match encode: vendor option, GPU count byte, memory option, VRAM option.
Result<behavior::HardwareSummary, RecordError> read_hardware(FoldReader& in) {
  behavior::HardwareSummary h;
  auto vendor = optional_of<std::string>(in, [&] { return in.text(); });
  if (!vendor) return vendor.error();
  h.vendor_name = std::move(*vendor);
  auto count = in.u8();
  if (!count) return count.error();
  h.gpu_count = *count;
  auto memory = optional_of<uint32_t>(in, [&] { return in.u32(); });
  if (!memory) return memory.error();
  h.memory_gb = *memory;
  auto vram = optional_of<uint32_t>(in, [&] { return in.u32(); });
  if (!vram) return vram.error();
  h.total_vram_gb = *vram;
  return h;
}

void put_optional_u32(wire::RecordWriter& out, const std::optional<uint32_t>& v) {
  out.put_option_tag(v.has_value());
  if (v) out.put_varint(*v);
}

void put_optional_text(wire::RecordWriter& out, const std::optional<std::string>& v) {
  out.put_option_tag(v.has_value());
  if (v) out.put_string(*v);
}

}  // namespace

Result<CapabilityFoldBody, RecordError> CapabilityFoldBody::decode(FoldReader& in) {
  CapabilityFoldBody b;
  auto subject = in.u64();
  if (!subject) return subject.error();
  b.subject = *subject;
  auto tags = in.count();
  if (!tags) return tags.error();
  // The reservation goes through reserve_for rather than using the declared count directly.
  b.tags.reserve(in.reserve_for(*tags, sizeof(std::string)));
  for (uint64_t i = 0; i < *tags; ++i) {
    auto tag = in.text();
    if (!tag) return tag.error();
    b.tags.push_back(std::move(*tag));
  }
  auto hw = optional_of<behavior::HardwareSummary>(in, [&] { return read_hardware(in); });
  if (!hw) return hw.error();
  b.hardware = std::move(*hw);
  const std::size_t nat_at = in.offset();
  auto nat = in.u32();
  if (!nat) return nat.error();
  // Limiting nat_class to 0-3 keeps the cast to uint8_t exact. A larger value fails with its
  // offset and code 2.
  if (*nat > 3) return RecordError{RecordError::Kind::VarintTooLarge, nat_at, 2};
  b.nat_class = static_cast<uint8_t>(*nat);
  auto region = optional_of<std::string>(in, [&] { return in.text(); });
  if (!region) return region.error();
  b.region = std::move(*region);
  auto extra = optional_of<uint64_t>(in, [&] { return in.u64(); });
  if (!extra) return extra.error();
  b.extra_id = *extra;
  auto reflex = optional_of<wire::SocketAddr>(in, [&] { return socket_addr(in); });
  if (!reflex) return reflex.error();
  b.reflex_addr = *reflex;
  auto nodes = in.count();
  if (!nodes) return nodes.error();
  // One byte per node is the smallest size a varint can take.
  b.allowed_nodes.reserve(in.reserve_for(*nodes, 1));
  for (uint64_t i = 0; i < *nodes; ++i) {
    auto node = in.u64();
    if (!node) return node.error();
    b.allowed_nodes.push_back(*node);
  }
  auto subnets = fixed_ids<16>(in);
  if (!subnets) return subnets.error();
  b.allowed_subnets = std::move(*subnets);
  auto groups = fixed_ids<32>(in);
  if (!groups) return groups.error();
  b.allowed_groups = std::move(*groups);
  auto entries = in.count();
  if (!entries) return entries.error();
  for (uint64_t i = 0; i < *entries; ++i) {
    auto key = in.text();
    if (!key) return key.error();
    auto value = in.text();
    if (!value) return value.error();
    // A repeated key keeps its last value, so decoding and then encoding drops duplicates.
    b.metadata.insert_or_assign(std::move(*key), std::move(*value));
  }
  return b;
}

// The fields are written in exactly the order decode reads them, so changing only one side breaks
// every record.
void CapabilityFoldBody::encode(wire::RecordWriter& out) const {
  out.put_varint(subject);
  out.put_length(tags.size());
  for (const std::string& t : tags) out.put_string(t);
  out.put_option_tag(hardware.has_value());
  if (hardware) {
    put_optional_text(out, hardware->vendor_name);
    out.put_u8(hardware->gpu_count);
    put_optional_u32(out, hardware->memory_gb);
    put_optional_u32(out, hardware->total_vram_gb);
  }
  // nat_class goes out as a variant, which decode reads back as a u32 and checks against 3.
  out.put_variant(nat_class);
  put_optional_text(out, region);
  out.put_option_tag(extra_id.has_value());
  if (extra_id) out.put_varint(*extra_id);
  out.put_option_tag(reflex_addr.has_value());
  if (reflex_addr) {
    // Writes variant 0 or 1, the raw address bytes, then the port as a varint, as socket_addr
    // reads them.
    out.put_variant(reflex_addr->is_v4() ? 0 : 1);
    out.put_raw(reflex_addr->ip());
    out.put_varint(reflex_addr->port());
  }
  out.put_length(allowed_nodes.size());
  for (uint64_t n : allowed_nodes) out.put_varint(n);
  out.put_length(allowed_subnets.size());
  for (const auto& s : allowed_subnets) out.put_raw(s);
  out.put_length(allowed_groups.size());
  for (const auto& g : allowed_groups) out.put_raw(g);
  // The std::map iterates in key order, so equal bodies encode to equal bytes.
  out.put_length(metadata.size());
  for (const auto& [k, v] : metadata) {
    out.put_string(k);
    out.put_string(v);
  }
}

behavior::CapabilityEntry capability_entry_of(const FoldRecordHeader& header, const CapabilityFoldBody& body,
                                              const FoldLimits& limits) {
  behavior::CapabilityEntry e;
  // The subject becomes the scope and the publisher the node, so entries are keyed per subject and
  // publisher.
  e.scope = body.subject;
  e.node_id = header.publisher;
  e.version = header.generation;
  e.timestamp_us = header.issued_at_us;
  // A missing ttl takes kCapabilityFoldDefaultTtl, and either value is capped at
  // limits.max_ttl_secs. For example, 7200 with a limit of 3600 becomes 3600.
  e.ttl_secs = std::min(header.ttl_secs.value_or(kCapabilityFoldDefaultTtl), limits.max_ttl_secs);
  e.tags = body.tags;
  e.region = body.region;
  e.allowed_nodes = body.allowed_nodes;
  e.allowed_subnets = body.allowed_subnets;
  e.allowed_groups = body.allowed_groups;
  e.reflex_addr = body.reflex_addr;
  e.metadata = body.metadata;
  e.hardware = body.hardware;
  e.nat_class = body.nat_class;
  return e;
}

FoldResult CapabilityFold::handle(std::span<const uint8_t> record, const identity::EntityId& sender) {
  auto verified = verify_fold_record<CapabilityFoldBody>(record, sender, kCapabilityFoldKind);
  if (!verified) return verified.error();
  const FoldRecordHeader& h = verified->header;
  // Generation 0 is refused before the index is touched, and it is counted in the rejected counter
  // that stats reports.
  if (h.generation == 0) {
    index_->stats()->rejected.fetch_add(1, std::memory_order_relaxed);
    return FoldError{.kind = FoldError::Kind::InvalidGeneration, .generation = 0, .publisher = h.publisher};
  }
  auto applied = index_->apply(capability_entry_of(h, verified->body, limits_), limits_.max_keys_per_publisher);
  // An error from apply is reported the same way as a generation 0 record.
  if (!applied) return FoldError{.kind = FoldError::Kind::InvalidGeneration, .generation = 0, .publisher = h.publisher};
  switch (*applied) {
    case behavior::ApplyOutcome::Inserted:
      return FoldOutcome::Inserted;
    case behavior::ApplyOutcome::Updated:
      return FoldOutcome::Replaced;
    // This outcome is also counted in over_cap_, which over_publisher_cap returns.
    case behavior::ApplyOutcome::OverLimit:
      over_cap_.fetch_add(1, std::memory_order_relaxed);
      return FoldOutcome::Rejected;
    case behavior::ApplyOutcome::Stale:
    case behavior::ApplyOutcome::Full:
      return FoldOutcome::Rejected;
  }
  // This is reached only for an ApplyOutcome value outside the listed cases.
  return FoldOutcome::Rejected;
}

FoldStats CapabilityFold::stats() const {
  const behavior::CapabilityIndexStats& c = *index_->stats();
  FoldStats s;
  s.name = "fold:cap:";
  s.live = c.live.load(std::memory_order_relaxed);
  s.inserted = c.inserted.load(std::memory_order_relaxed);
  s.replaced = c.updated.load(std::memory_order_relaxed);
  s.rejected = c.rejected.load(std::memory_order_relaxed);
  // total sums the three outcome counters. Expired entries are reported separately and are not
  // added.
  s.total = s.inserted + s.replaced + s.rejected;
  s.expired = c.expired.load(std::memory_order_relaxed);
  s.kind = kCapabilityFoldKind;
  // This reports whether the index has an event hook set at the time of the call.
  s.subscriber_attached = index_->event_hook() != nullptr;
  return s;
}

}  // namespace qel::fold
