// The store's decoders of the replication messages, on any bytes: what decodes encodes back to
// bytes that decode to the same message, every accepted refusal has a reason of 1 to 8 and UTF-8
// text, a response's entries lie inside the input, a response never holds more entries than its
// bytes could carry, a response cut into parts (`ResponseParts`, frames sized from the input) is
// exactly its encoding slice by slice, and a response part's slice lies inside the input and
// within its total.
//
// Input: one event payload.

#include "src/adapter/qel/redex/replication_codec.hpp"
#include "wire/src/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

inline namespace QEL_TEST_LOCAL {

using namespace qel::redex;

template <typename M, typename Parse>
void round_trip(const M& m, std::vector<uint8_t> (*encode)(const M&), Parse parse) {
  const auto again = parse(encode(m));
  if (!again || !(*again == m)) __builtin_trap();
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> event(data, size);
  if (const auto part = parse_response_part(event)) {
    if (part->bytes.empty() || part->bytes.data() + part->bytes.size() > data + size ||
        uint64_t{part->offset} + part->bytes.size() > part->total) {
      __builtin_trap();
    }
  }
  const auto message = parse_replication_event(event);
  if (!message) return 0;
  if (const auto* hb = std::get_if<Heartbeat>(&*message)) {
    if (hb->role >= 4 || size < 52) __builtin_trap();
    round_trip(*hb, encode_heartbeat, [](const std::vector<uint8_t>& b) { return parse_heartbeat(b); });
  } else if (const auto* req = std::get_if<SyncRequest>(&*message)) {
    if (req->traffic_class > 2 || size < 55) __builtin_trap();
    round_trip(*req, encode_sync_request, [](const std::vector<uint8_t>& b) { return parse_sync_request(b); });
  } else if (const auto* resp = std::get_if<SyncResponse>(&*message)) {
    std::size_t carried = 63;
    for (const auto& e : resp->entries) carried += 12 + e.payload.size();
    if (carried > size) __builtin_trap();
    round_trip(*resp, encode_sync_response, [](const std::vector<uint8_t>& b) {
      auto r = parse_sync_response(b);
      return r ? std::optional<SyncResponse>(std::move(*r)) : std::nullopt;
    });
    const std::vector<uint8_t> whole = encode_sync_response(*resp);
    const ResponseParts parts(*resp, 56 + size % 97);
    std::vector<uint8_t> joined;
    for (std::size_t i = 0; i < parts.count(); ++i) {
      const auto bytes = parts.part(i);
      const auto part = parse_response_part(bytes);
      if (!part || part->offset != joined.size() || part->total != whole.size()) __builtin_trap();
      joined.insert(joined.end(), part->bytes.begin(), part->bytes.end());
    }
    if (joined != whole) __builtin_trap();
  } else if (const auto* ref = std::get_if<SyncRefusal>(&*message)) {
    const auto reason = static_cast<uint8_t>(ref->reason);
    if (reason < 1 || reason > 8 || !qel::wire::is_valid_utf8(ref->text) || ref->text.size() > 65'535) __builtin_trap();
    round_trip(*ref, encode_sync_refusal, [](const std::vector<uint8_t>& b) {
      auto r = parse_sync_refusal(b);
      return r ? std::optional<SyncRefusal>(std::move(*r)) : std::nullopt;
    });
  }
  return 0;
}
