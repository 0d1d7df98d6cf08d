/*
 * Decodes and encodes resource claims and applies them to the resource store under the rules of
 * `decide`. `handle` verifies a record, reads the monotonic clock for the entry's lifetime and the
 * wall clock for lease deadlines, each once, and passes `fold_into` the decision and a builder for
 * the new entry. On the wire a claim is a tagged variant: Free carries nothing, while Leased and
 * Held carry a holder followed by a second u64 that is either the lease deadline or the held
 * value.
 */
#include "src/adapter/qel/behavior/fold/resource_fold.hpp"

#include <chrono>

namespace qel::fold {

using wire::RecordError;

Result<ResourceFoldBody, RecordError> ResourceFoldBody::decode(FoldReader& in) {
  ResourceFoldBody b;
  auto key = in.u64();
  if (!key) return key.error();
  b.resource_key = *key;
  // Remembers where the variant index starts so that an unknown index is reported at that offset.
  const std::size_t at = in.offset();
  auto variant = in.u32();
  if (!variant) return variant.error();
  switch (*variant) {
    case 0:
      break;
    case 1:
    case 2: {
      b.claim.kind = *variant == 1 ? ResourceClaim::Kind::Leased : ResourceClaim::Kind::Held;
      auto holder = in.u64();
      if (!holder) return holder.error();
      auto second = in.u64();
      if (!second) return second.error();
      b.claim.holder = *holder;
      (*variant == 1 ? b.claim.lease_until_us : b.claim.value) = *second;
      break;
    }
    default:
      // An index outside the enum: the decoder's "too large for its field".
      return RecordError{RecordError::Kind::VarintTooLarge, at, 2};
  }
  return b;
}

void ResourceFoldBody::encode(wire::RecordWriter& out) const {
  out.put_varint(resource_key);
  // The variant index is the enum's value, 0 to 2, matching the indices decode accepts.
  out.put_variant(static_cast<uint32_t>(claim.kind));
  switch (claim.kind) {
    case ResourceClaim::Kind::Free:
      break;
    case ResourceClaim::Kind::Leased:
      out.put_varint(claim.holder);
      out.put_varint(claim.lease_until_us);
      break;
    case ResourceClaim::Kind::Held:
      out.put_varint(claim.holder);
      out.put_varint(claim.value);
      break;
  }
}

// An empty key takes any claim. The entry's own publisher needs a higher generation; it may then
// free a claim that is not already Free, hold only as the holder itself, and lease only as the
// holder over a claim that is not Held. Any other publisher may take a Free entry, never a Held
// one, and a Leased one only with its own Leased claim once the lease has run out: lease_until_us
// 1000 is taken at now_us 1000, not at 999.
FoldDecision ResourceFold::decide(const ResourceFoldEntry* stored, const FoldRecordHeader& header,
                                  const ResourceFoldBody& body, uint64_t now_us) {
  using K = ResourceClaim::Kind;
  if (stored == nullptr) return FoldDecision::Insert;
  const ResourceClaim& claim = body.claim;
  const uint64_t publisher = header.publisher;
  if (stored->publisher == publisher) {
    if (header.generation <= stored->generation) return FoldDecision::Reject;
    switch (claim.kind) {
      case K::Free:
        return stored->claim.kind == K::Free ? FoldDecision::Reject : FoldDecision::Replace;
      case K::Held:
        return claim.holder == publisher ? FoldDecision::Replace : FoldDecision::Reject;
      case K::Leased:
        return claim.holder != publisher || stored->claim.kind == K::Held ? FoldDecision::Reject
                                                                          : FoldDecision::Replace;
    }
    // Reached only for a claim kind outside the enum's three values; such a claim is refused.
    return FoldDecision::Reject;
  }
  switch (stored->claim.kind) {
    case K::Free:
      return FoldDecision::Replace;
    case K::Held:
      return FoldDecision::Reject;
    case K::Leased:
      return claim.kind == K::Leased && claim.holder == publisher && now_us >= stored->claim.lease_until_us
                 ? FoldDecision::Replace
                 : FoldDecision::Reject;
  }
  // The same holds for a stored claim of an unknown kind.
  return FoldDecision::Reject;
}

namespace {

// The wall clock in whole microseconds since the Unix epoch; 0 before it.
uint64_t wall_micros(const Clock& clock) {
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(clock.wall().time_since_epoch()).count();
  // A wall clock set before the epoch gives 0, keeping lease comparisons in unsigned microseconds.
  return since < 0 ? 0 : static_cast<uint64_t>(since);
}

}  // namespace

FoldResult ResourceFold::handle(std::span<const uint8_t> record, const identity::EntityId& sender) {
  auto verified = verify_fold_record<ResourceFoldBody>(record, sender, kResourceFoldKind);
  if (!verified) return verified.error();
  const FoldRecordHeader& h = verified->header;
  const ResourceFoldBody& body = verified->body;
  const MonoTime now = clock_.now();
  // Both clocks are read before the store is touched, so a single call judges leases and stamps
  // lifetimes at one instant each.
  const uint64_t now_us = wall_micros(clock_);
  return fold_into(
      store_, h, limits_, body.resource_key,
      [&](const ResourceFoldEntry* stored) { return decide(stored, h, body, now_us); },
      [&] {
        return ResourceFoldEntry{body.claim, body.resource_key, now,
                                 fold_expiry(now, h.ttl_secs, kResourceFoldDefaultTtl, limits_), h.publisher,
                                 h.generation};
      });
}

FoldStats ResourceFold::stats() const {
  return fold_stats("fold:res:", kResourceFoldKind, *store_.counters, *store_.subscriber);
}

}  // namespace qel::fold
