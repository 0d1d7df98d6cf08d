/*
 * Cuts a payload into length-prefixed events as views of its buffer; the returning form wraps the
 * one that fills a reused list.
 */
#include "src/adapter/qel/mesh/packet/split_events.hpp"

#include "wire/src/codec/fixed.hpp"

#include <algorithm>

namespace qel::mesh {

InboundEvents split_events(wire::SharedBytes payload, uint16_t count) {
  InboundEvents events;
  split_events_into(std::move(payload), count, events);
  return events;
}

void split_events_into(wire::SharedBytes payload, uint16_t count, InboundEvents& events) {
  events.clear();
  const size_t size = payload.size();
  // Each event needs at least its 4-byte length, so 10 bytes with a count of 5 reserve room for 2.
  const size_t room = std::min<size_t>(size / 4, count);
  if (room == 0) return;
  events.reserve(room);
  size_t at = 0;
  while (events.size() < count) {
    if (size - at < 4) break;
    const uint32_t len = wire::load_le<uint32_t>(payload.data() + at);
    at += 4;
    if (len > size - at) break;
    events.push_back(payload.slice(at, len));
    at += len;
  }
}

}  // namespace qel::mesh
