/*
 * Collects sealed data packets that arrive directly from peers, opens them together in place, then
 * admits and dispatches them in arrival order. Any other datagram flushes the run first. add
 * classifies each datagram and either notes it or calls finish followed by receive_datagram.
 * finish runs open_noted, then for each noted packet takes a view, checks the tag result and
 * replay admission, trims the tag, and hands the plaintext to dispatch_accepted.
 */
#include "src/adapter/qel/mesh/packet/receive_batch.hpp"

#include "src/adapter/qel/mesh/packet/datagram_kind.hpp"
#include "src/adapter/qel/mesh/packet/packet_acceptance.hpp"
#include "src/adapter/qel/mesh/packet/receive_path.hpp"
#include "src/adapter/qel/mesh/routing/relay_demux.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/packet_receive.hpp"

#include <algorithm>
#include <span>

namespace qel::mesh {

namespace {

// Views the first kHeaderLen bytes as a fixed-size span. It is reached only for datagrams that
// PacketHeader::recognises accepted.
std::span<const uint8_t, wire::kHeaderLen> header_of(std::span<const uint8_t> datagram) {
  return std::span<const uint8_t, wire::kHeaderLen>(datagram.data(), wire::kHeaderLen);
}

}  // namespace

void ReceiveBatch::add(size_t slot, size_t offset, size_t len, const wire::PeerAddr& source, uint64_t waited_ns) {
  const ReceiveContext& ctx = *ctx_;
  const std::span<const uint8_t> bytes = buffer_->slot(slot).subspan(offset, len);
  std::optional<SessionMatch> match;
  const bool data_packet = [&] {
    if (ctx.handlers.data || !source.is_direct()) return false;
    // A datagram from a relay server's address takes the single path even if it looks like a
    // sealed packet.
    if (ctx.receive.relays->with_server(source.socket_addr(), [](const RelayServerEntry&) {})) return false;
    if (ctx.addresses.blocked->contains(source)) return false;
    if (classify_datagram(bytes) != DatagramKind::Sealed || !wire::PacketHeader::recognises(bytes)) return false;
    const auto header = header_of(bytes);
    if (wire::packet_field::flags.load(header.data()) & (wire::FLAG_HANDSHAKE | wire::FLAG_HEARTBEAT)) return false;
    match = match_sealed_session(source, wire::packet_field::session_id.load(header.data()), ctx);
    // The length passed is the ciphertext after the header. A refusal sends the datagram down the
    // single path.
    return match && !wire::refuse_before_opening(*match->session, header, len - wire::kHeaderLen);
  }();
  if (data_packet) {
    noted_.push_back(Noted{slot, offset, len, source, match->node_id, std::move(match->session), waited_ns, false});
    return;
  }
  // Any datagram that is not noted ends the run, so the packets noted before it are dispatched
  // first and arrival order holds.
  finish();
  receive_datagram(buffer_->take_slot(slot, len, offset), source, ctx, waited_ns);
}

void ReceiveBatch::open_noted() {
  for (Noted& n : noted_) {
    const std::span<uint8_t> bytes = buffer_->slot(n.slot).subspan(n.offset, n.len);
    const auto header = header_of(bytes);
    const wire::PacketAad aad = wire::packet_aad(header);
    n.opened = n.session->open_in_place(wire::packet_field::counter.load(header.data()), aad,
                                        bytes.subspan(wire::kHeaderLen));
  }
}

void ReceiveBatch::finish() {
  if (noted_.empty()) return;
  open_noted();
  const ReceiveContext& ctx = *ctx_;
  const uint64_t now_ns = unix_nanos(ctx.clock->wall());
  for (Noted& n : noted_) {
    auto packet = wire::PacketHeader::parse(buffer_->take_slot(n.slot, n.len, n.offset), n.source);
    if (!packet) continue;  // recognised when noted: cannot happen
    if (!n.opened) {
      ctx.receive.counters->count_data_drop(wire::DataPacketDrop::Authentication);
      continue;
    }
    const uint64_t counter = wire::packet_field::counter.load(packet->header_bytes.data());
    // The heard time is backed off by the socket wait and clamped against underflow. Waiting 5 ms
    // at now = 1000 ms gives 995 ms; a wait longer than now gives 0.
    const uint64_t heard_ns = now_ns - std::min(n.waited_ns, now_ns);
    if (auto refused = wire::admit_opened(*n.session, counter, heard_ns)) {
      ctx.receive.counters->count_data_drop(*refused);
      continue;
    }
    // The trailing tag is dropped so the handler sees only plaintext.
    packet->payload.truncate(packet->payload.size() - wire::kPacketTagLen);
    dispatch_accepted(packet->header(), n.source, std::move(packet->payload), n.node, n.session, ctx);
  }
  // Cleared so the next run starts empty. The slots taken above stay alive through their views.
  noted_.clear();
}

}  // namespace qel::mesh
