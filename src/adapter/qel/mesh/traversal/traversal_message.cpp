/*
 * Turns the four traversal messages to and from their fixed-size byte events. Decoding reads the
 * tag byte and insists on that tag's exact length before touching any field. It then loads the
 * fields through the per-tag layouts and parses the embedded socket address, returning the first
 * problem found as a TraversalDecodeError. Encoding visits the variant, fills a zeroed buffer of
 * the tag's length, and writes the tag, fields and address at the same offsets the decoder reads.
 */
#include "src/adapter/qel/mesh/traversal/traversal_message.hpp"

#include <type_traits>

namespace qel::mesh {

namespace {

using R = Result<TraversalMessage, TraversalDecodeError>;

// Wraps an error in the Result type, so each rejecting branch of the decoder is a single return.
R bad(TraversalDecodeError e) { return R(Err{e}); }

}  // namespace

RefusalReason refusal_reason_of(uint8_t code) noexcept {
  // Codes 1 to 4 map straight onto the enumerators. Any other code, 0 or 7 say, becomes Unknown
  // (255), so a refusal received with code 7 re-encodes with code 255.
  return code >= 1 && code <= 4 ? static_cast<RefusalReason>(code) : RefusalReason::Unknown;
}

std::string_view traversal_decode_error_text(TraversalDecodeError e) noexcept {
  switch (e) {
    case TraversalDecodeError::Empty: return "empty traversal message";
    case TraversalDecodeError::UnknownTag: return "unknown traversal tag";
    case TraversalDecodeError::BadLength: return "traversal message of the wrong length";
    case TraversalDecodeError::BadAddress: return "traversal address of an unknown family";
  }
  // Reached only for a value outside the four enumerators, such as one cast from a stray byte.
  return "traversal message error";
}

R decode_traversal_message(std::span<const uint8_t> event) {
  // An empty event has no tag byte, so it is rejected before event[0] is read.
  if (event.empty()) return bad(TraversalDecodeError::Empty);
  const uint8_t* p = event.data();
  switch (event[0]) {
    case static_cast<uint8_t>(TraversalTag::PunchRequest): {
      namespace L = PunchRequestLayout;
      // The exact-length check comes before any load, so every fixed offset below is in bounds.
      // The sizes are 1 tag + 8 target + 4 request id + 19 address = 32 bytes; any other size is
      // BadLength.
      if (event.size() != L::kLen) return bad(TraversalDecodeError::BadLength);
      auto addr = load_wire_socket_addr(p + L::kAddrAt);
      // An address whose family byte is neither 4 nor 6 rejects the whole message.
      if (!addr) return bad(TraversalDecodeError::BadAddress);
      return R(TraversalMessage{PunchRequest{L::target.load(p), L::request_id.load(p), *addr}});
    }
    case static_cast<uint8_t>(TraversalTag::Introduction): {
      namespace L = IntroductionLayout;
      if (event.size() != L::kLen) return bad(TraversalDecodeError::BadLength);
      auto addr = load_wire_socket_addr(p + L::kAddrAt);
      if (!addr) return bad(TraversalDecodeError::BadAddress);
      // An introduction is 1 + 8 peer + 19 address + 8 punch time = 36 bytes, with the time
      // starting at offset 28, right after the address.
      return R(TraversalMessage{Introduction{L::peer.load(p), *addr, L::punch_time_ms.load(p)}});
    }
    case static_cast<uint8_t>(TraversalTag::Confirmation): {
      namespace L = ConfirmationLayout;
      if (event.size() != L::kLen) return bad(TraversalDecodeError::BadLength);
      // There is no address here, and the reserved field is taken as received, not checked for
      // zero.
      return R(TraversalMessage{PunchConfirmation{L::origin.load(p), L::destination.load(p), L::reserved.load(p)}});
    }
    case static_cast<uint8_t>(TraversalTag::Refusal): {
      namespace L = RefusalLayout;
      if (event.size() != L::kLen) return bad(TraversalDecodeError::BadLength);
      // The reason byte goes through refusal_reason_of, so an unknown code decodes to Unknown
      // rather than failing.
      return R(TraversalMessage{
          PunchRefusal{L::target.load(p), L::request_id.load(p), refusal_reason_of(L::reason.load(p))}});
    }
    // A tag outside 1..4 is rejected whatever the event's length.
    default: return bad(TraversalDecodeError::UnknownTag);
  }
}

wire::SharedBytes encode_traversal_message(const TraversalMessage& message) {
  // The branch is picked at compile time from the alternative's type; the final else serves
  // PunchRefusal, the one alternative left.
  return std::visit(
      [](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        wire::SharedBytes out;
        if constexpr (std::is_same_v<M, PunchRequest>) {
          namespace L = PunchRequestLayout;
          // Each branch allocates exactly its layout's length, zero-filled, then writes the tag
          // and every field at the decoder's offsets.
          out = wire::SharedBytes::zeroed(L::kLen);
          uint8_t* p = out.mutable_span().data();
          L::tag.store(p, static_cast<uint8_t>(TraversalTag::PunchRequest));
          L::target.store(p, m.target);
          L::request_id.store(p, m.request_id);
          store_wire_socket_addr(p + L::kAddrAt, m.public_addr);
        } else if constexpr (std::is_same_v<M, Introduction>) {
          namespace L = IntroductionLayout;
          out = wire::SharedBytes::zeroed(L::kLen);
          uint8_t* p = out.mutable_span().data();
          L::tag.store(p, static_cast<uint8_t>(TraversalTag::Introduction));
          L::peer.store(p, m.peer);
          store_wire_socket_addr(p + L::kAddrAt, m.addr);
          L::punch_time_ms.store(p, m.punch_time_ms);
        } else if constexpr (std::is_same_v<M, PunchConfirmation>) {
          namespace L = ConfirmationLayout;
          out = wire::SharedBytes::zeroed(L::kLen);
          uint8_t* p = out.mutable_span().data();
          L::tag.store(p, static_cast<uint8_t>(TraversalTag::Confirmation));
          L::origin.store(p, m.origin);
          L::destination.store(p, m.destination);
          L::reserved.store(p, m.reserved);
        } else {
          namespace L = RefusalLayout;
          out = wire::SharedBytes::zeroed(L::kLen);
          uint8_t* p = out.mutable_span().data();
          L::tag.store(p, static_cast<uint8_t>(TraversalTag::Refusal));
          L::target.store(p, m.target);
          L::request_id.store(p, m.request_id);
          // The enum's underlying value is written, which is 255 for Unknown.
          L::reason.store(p, static_cast<uint8_t>(m.reason));
        }
        return out;
      },
      message);
}

}  // namespace qel::mesh
