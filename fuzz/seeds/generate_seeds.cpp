// Writes the seed corpus of every fuzz target: a few valid inputs each, built with the product's
// own encoders and the fuzz fixtures' keys, so every target starts past its first check.
//
//   make_fuzz_seeds OUT_DIR      writes OUT_DIR/<target>/<name> (what `make fuzz-seeds` runs)
//
// The inputs of the structure-aware modes follow the scripts their targets read
// (fuzz/support/*.hpp). Most inputs are the same on every run; those that hold a fresh nonce or
// ephemeral key (scoped announcements, identity envelopes) differ from run to run and are just as
// valid.

#include "fuzz/support/authority_fixture.hpp"
#include "fuzz/support/capability_fixture.hpp"
#include "fuzz/support/delivery_node.hpp"
#include "fuzz/support/fuzz_files.hpp"
#include "fuzz/support/fuzz_input.hpp"
#include "fuzz/support/subnet_fixture.hpp"
#include "src/adapter/qel/behavior/capability.hpp"
#include "src/adapter/qel/behavior/lifecycle/migration_message.hpp"
#include "src/adapter/qel/behavior/lifecycle/snapshot_chunks.hpp"
#include "src/adapter/qel/behavior/org_scoped_ann.hpp"
#include "src/adapter/qel/behavior/sensing/attestation.hpp"
#include "src/adapter/qel/behavior/sensing/commitment.hpp"
#include "src/adapter/qel/behavior/tag.hpp"
#include "src/adapter/qel/behavior/tag_codec.hpp"
#include "src/adapter/qel/channel/channel_guard.hpp"
#include "src/adapter/qel/channel/permission_token.hpp"
#include "src/adapter/qel/dataforts/blob/transfer_assembly.hpp"
#include "src/adapter/qel/dataforts/blob/transfer_header.hpp"
#include "src/adapter/qel/grivix/admin_event.hpp"
#include "src/adapter/qel/grivix/blast_radius.hpp"
#include "src/adapter/qel/grivix/daemon_snapshot.hpp"
#include "src/adapter/qel/grivix/ice.hpp"
#include "src/adapter/qel/grivix/subscription_ledger.hpp"
#include "src/adapter/qel/identity/identity_envelope.hpp"
#include "src/adapter/qel/identity/identity_proof.hpp"
#include "src/adapter/qel/mesh/routing/route_record.hpp"
#include "src/adapter/qel/mesh/streams/stream_control.hpp"
#include "src/adapter/qel/mesh/traversal/traversal_message.hpp"
#include "src/adapter/qel/mesh/traversal/wire_socket_addr.hpp"
#include "src/adapter/qel/mesh/upkeep/adjacency_report.hpp"
#include "src/adapter/qel/redex/disk.hpp"
#include "src/adapter/qel/redex/disk_segment.hpp"
#include "src/adapter/qel/redex/redex_file.hpp"
#include "src/adapter/qel/redex/replication_codec.hpp"
#include "src/adapter/qel/redex/side_file.hpp"
#include "src/adapter/qel/subnet/floor_store.hpp"
#include "tests/support/temp_dir.hpp"
#include "wire/src/channel/membership.hpp"
#include "wire/src/channel/name.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/codec/record.hpp"
#include "wire/src/crypto/blake3.hpp"
#include "wire/src/crypto/noise_handshake.hpp"
#include "wire/src/hex.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/packet_builder.hpp"
#include "wire/src/peer_session.hpp"
#include "wire/src/reliability/ack_ranges.hpp"
#include "wire/src/route.hpp"
#include "wire/src/shared_bytes.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace {

using namespace qel;
using fuzzing::FuzzInputWriter;
using Bytes = std::vector<uint8_t>;

std::filesystem::path g_out;
int g_written = 0;

void seed(std::string_view target, std::string_view name, std::span<const uint8_t> bytes) {
  const auto dir = g_out / target;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s/%s\n", std::string(target).c_str(), std::string(name).c_str());
    std::exit(1);
  }
  ++g_written;
}
void seed(std::string_view target, std::string_view name, std::string_view text) {
  seed(target, name, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A mode byte in front of `body`.
Bytes with_mode(uint8_t mode, std::span<const uint8_t> body) {
  Bytes out{mode};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
Bytes with_mode(uint8_t mode, std::string_view body) {
  return with_mode(mode, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// ---- mesh ------------------------------------------------------------------------------------

// Stream control scripts: kind byte, event count, events as pieces.
void stream_control() {
  const auto record = [](auto value) {
    Bytes out(std::decay_t<decltype(value)>::kLen);
    value.encode(std::span<uint8_t, std::decay_t<decltype(value)>::kLen>(out.data(), out.size()));
    return out;
  };
  FuzzInputWriter grants;
  grants.u8(0).u8(2).piece(record(mesh::CreditGrant{1, 12'000, 10})).piece(record(mesh::CreditGrant{2, 500, 0}));
  seed("stream_control", "grants", grants.bytes());
  FuzzInputWriter request;
  request.u8(1).u8(1).piece(record(mesh::RetransmitRequest{1, 10, 0b101}));
  seed("stream_control", "retransmit_request", request.bytes());
  const wire::AckRange ranges[] = {{20, 25}, {12, 13}};
  FuzzInputWriter mixed;
  mixed.u8(3).u8(1).piece(wire::encode_ack_ranges(3, 10, ranges));
  mixed.u8(2).u8(2).piece(record(mesh::StreamReset{2})).piece(record(mesh::StreamReset{(1ull << 61) | 7}));
  mixed.u8(0).u8(1).piece(record(mesh::CreditGrant{2, 4'000, 4}));
  seed("stream_control", "ranges_reset_grant", mixed.bytes());
}

// ---- wire ------------------------------------------------------------------------------------

void ack_ranges() {
  const wire::AckRange one[] = {{10, 12}};
  seed("ack_ranges", "one", wire::encode_ack_ranges(3, 9, one));
  const wire::AckRange three[] = {{90, 100}, {40, 41}, {20, 30}};
  seed("ack_ranges", "three", wire::encode_ack_ranges(7, 15, three));
}

// Terminal input: keys, escape sequences with modifiers, UTF-8, a cut-off sequence.
void bookmark_file() {
  seed("bookmark_file", "tables",
       "version = 1\n[[cluster]]\nname = \"prod\"\nendpoint = \"10.0.0.1:7000\"\ndefault_identity = \"ops\"\n"
       "pinned = true\n[[cluster]]\nname = \"lab\"\nendpoint = \"127.0.0.1:9\"\nextra = [1, 2]\n");
  seed("bookmark_file", "array_form", "cluster = [[\"lab\", \"127.0.0.1:1\", \"me\", false]]\n");
  seed("bookmark_file", "damaged", "version = -1\ncluster = [[\"a\", \"b\"]]\n[x]\ny = 1979-05-27T07:32:00Z\n");
  seed("bookmark_file", "version_2", "version = 2\n");
}

void key_decoder() {
  seed("key_decoder", "keys", "q1U?/:\t\r \x7f\x03\x11");
  seed("key_decoder", "csi", "\x1b[A\x1b[1;5B\x1b[3~\x1b[5~\x1b[6~\x1b[15;2~\x1b[Z\x1b[H\x1b[F");
  seed("key_decoder", "ss3", "\x1bOP\x1bOH\x1bOF\x1bOn\x1bOy\x1bOs\x1bOA");
  seed("key_decoder", "extended", "\x1b[99;5u\x1b[113;9u\x1b[27;5;99~\x1b[97:65;2u\x1b[[A");
  seed("key_decoder", "alt_utf8", "\x1bq\x1b\x1b\xc3\xa9\xe2\x96\xb6\xf0\x9f\x98\x80\x1b[<0;1;2M\x1b[1");
}

void channel_name() {
  seed("channel_name", "plain", "news");
  seed("channel_name", "nested", "org.example/ops/alerts_2");
}

void membership() {
  const auto name = wire::validate_channel_name(std::string_view("ops/alerts"));
  wire::MembershipMessage sub{wire::MembershipMessage::Subscribe{1, *name, {1, 2, 3}, std::string("workers")}};
  wire::MembershipMessage unsub{wire::MembershipMessage::Unsubscribe{2, *name}};
  wire::MembershipMessage ack{wire::MembershipMessage::Ack{3, false, wire::MembershipRejectReason::RateLimited}};
  seed("membership_decode", "subscribe", *sub.encode());
  seed("membership_decode", "unsubscribe", *unsub.encode());
  seed("membership_decode", "ack", *ack.encode());

  // The request servers' script: setup byte, then steps of (op, piece); op % 4 picks membership
  // (0, 1), admission (2) or time (3), op >> 2 the sender.
  const auto open = wire::validate_channel_name(std::string_view("open"));
  const auto work = wire::validate_channel_name(std::string_view("work"));
  wire::MembershipMessage sub_open{wire::MembershipMessage::Subscribe{4, *open, {}, std::nullopt}};
  wire::MembershipMessage sub_work{wire::MembershipMessage::Subscribe{5, *work, {}, std::string("pool")}};
  wire::MembershipMessage unsub_open{wire::MembershipMessage::Unsubscribe{6, *open}};
  FuzzInputWriter servers;
  servers.u8(0x09).u8(0x00).piece(*sub_open.encode()).u8(0x04).piece(*sub_work.encode());
  servers.u8(0x04).piece(*sub_work.encode()).u8(0x00).piece(*unsub_open.encode());
  servers.u8(0x02).piece(subnet::encode_admission_message(subnet::AdmissionChallengeRequest{7}));
  servers.u8(0x03).le(uint16_t{700}).u8(0x00).piece(*sub_open.encode());
  seed("request_servers", "registry", servers.bytes());
  FuzzInputWriter unconfigured;
  unconfigured.u8(0x00).u8(0x08).piece(*sub.encode()).u8(0x08).piece(*ack.encode());
  unconfigured.u8(0x06).piece(subnet::encode_admission_message(subnet::AdmissionResult{9, std::nullopt}));
  seed("request_servers", "unconfigured", unconfigured.bytes());

  // A token chain for the token-only prefix "tok.": issued by the channel's trusted key
  // (key_of(2)) to the proven peer's key (key_of(1)), valid around the target's wall clock
  // (1,700,000,000 s); sent by the proven peer (op 0x00) with the token settings installed
  // (setup 0x09). The second chain delegates through an intermediate key.
  const auto tok = wire::validate_channel_name(std::string_view("tok.news"));
  const auto token = [](const wire::Ed25519SigningKey& issuer, const wire::Ed25519SigningKey& subject, uint32_t rights,
                        uint64_t scope, uint8_t depth) {
    channel::PermissionToken t;
    t.issuer = issuer.public_key();
    t.subject = subject.public_key();
    t.rights = rights;
    t.scope = scope;
    t.generation = 1;
    t.not_before = 1'699'990'000;
    t.not_after = 1'700'090'000;
    t.depth = depth;
    t.nonce = 5;
    t.signature = issuer.sign(t.signed_bytes());
    return t;
  };
  const uint64_t tok_scope = channel::channel_hash("tok.news");
  const channel::PermissionToken direct[] = {
      token(testing::key_of(2), testing::key_of(1), channel::kRightSubscribe, tok_scope, 0)};
  const channel::PermissionToken delegated[] = {
      token(testing::key_of(2), testing::key_of(4), channel::kRightSubscribe | channel::kRightDelegate, tok_scope, 1),
      token(testing::key_of(4), testing::key_of(1), channel::kRightSubscribe, tok_scope, 0)};
  for (const auto& [name, chain] : {std::pair{"token_chain", channel::encode_token_chain(direct)},
                                    std::pair{"token_chain_delegated", channel::encode_token_chain(delegated)}}) {
    wire::MembershipMessage sub_tok{wire::MembershipMessage::Subscribe{8, *tok, chain, std::nullopt}};
    wire::MembershipMessage unsub_tok{wire::MembershipMessage::Unsubscribe{9, *tok}};
    FuzzInputWriter w;
    w.u8(0x09).u8(0x00).piece(*sub_tok.encode()).u8(0x00).piece(*unsub_tok.encode());
    seed("request_servers", name, w.bytes());
  }
}

void record_reader() {
  Bytes record;
  wire::RecordWriter w(record);
  w.put_u8(7);
  w.put_bool(true);
  w.put_varint(300);
  w.put_bytes(text_bytes("abc"));
  w.put_string("text");
  seed("record_reader", "mixed", with_mode(0, record));
  seed("record_reader", "varints", with_mode(2, Bytes{0xAC, 0x02, 0x7F, 0x80, 0x01}));
  seed("record_reader", "hex", with_mode(5, "00ff10ab"));
}

// The receive path's target: byte 0 picks the source (0: a session peer's address), byte 7 the
// route-hop mode, then the datagram.
void handle_datagram(const mesh::RouteRecord& record, const wire::RouteHeader& header, std::span<const uint8_t> frame) {
  const auto datagram = [](uint8_t source, uint8_t hop_mode, std::span<const uint8_t> bytes) {
    Bytes out{source, 0, 0, 0, 0, 0, 0, hop_mode};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
  };
  seed("handle_datagram", "route_record", datagram(0, 0, record.encode()));
  const auto head = header.encode();
  Bytes routed(head.begin(), head.end());
  routed.resize(routed.size() + 68, 0x11);
  seed("handle_datagram", "routed", datagram(0, 0, routed));
  seed("handle_datagram", "route_hop_granted", datagram(0, 1, frame));
  Bytes punch{0x50, 0x48};
  punch.resize(14, 0x22);
  seed("handle_datagram", "punch", datagram(1, 0, punch));

  // Packets sealed for the target's first session (session id 0x5000, receive key all zero) as
  // its peer seals them: a heartbeat, a reliable stream's first packet, an unreliable event and
  // an identity-proof challenge request on its subprotocol.
  wire::SessionKeys keys;
  keys.session_id = 0x5000;
  wire::PeerSession peer(keys, wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 1}, 9000)), 1, false, 0);
  auto builder = peer.pool().acquire();
  const auto sealed = [&](const wire::SharedBytes& packet) { return datagram(0, 0, packet.span()); };
  const Bytes text{'h', 'e', 'l', 'l', 'o'};
  const std::span<const uint8_t> event(text);
  const wire::EventList events(&event, 1);
  seed("handle_datagram", "sealed_heartbeat", sealed(wire::PacketBuilder::heartbeat(builder)));
  seed("handle_datagram", "sealed_reliable",
       sealed(wire::PacketBuilder::build(builder, 4, 0, events, wire::FLAG_RELIABLE | wire::FLAG_RELIABLE_START)));
  seed("handle_datagram", "sealed_event", sealed(wire::PacketBuilder::build(builder, 0, 0, events, 0)));
  const Bytes request = identity::encode_identity_message(identity::ChallengeRequest{1});
  const std::span<const uint8_t> request_event(request);
  seed("handle_datagram", "sealed_subprotocol",
       sealed(wire::PacketBuilder::build_subprotocol(builder, 0, 0, wire::EventList(&request_event, 1), 0,
                                                     identity::kIdentityProofSubprotocol)));
}

void route() {
  const wire::RouteHeader header{8, 1, 3, 0, 0x01020304, 0x1122334455667788ULL};
  const auto bytes = header.encode();
  seed("route_header", "header", bytes);

  wire::Secret<32> key;
  for (int i = 0; i < 32; ++i) key.data()[i] = static_cast<uint8_t>(i);
  Bytes frame(wire::kRouteHopOverhead + 5);
  (void)wire::encode_route_hop_frame(key.span(), 42, 1, header, text_bytes("hello"), frame);
  seed("route_hop_frame", "tagged", with_mode(0, frame));
  seed("route_hop_frame", "retag", with_mode(1, frame));
  seed("route_hop_frame", "lasting", with_mode(3, frame));

  mesh::RouteRecord r;
  r.origin = mesh::NodeKey::from_node_id(0x1234);
  r.sequence = 9;
  r.timestamp_us = 1'000'000;
  r.summary_version = 2;
  r.ttl = 8;
  r.hop_count = 1;
  seed("route_record", "record", r.encode());
  handle_datagram(r, header, frame);
}

// The adjacency-report target: (u8 sender and clock step, piece) repeated. Sender 0 is the first
// session; node 0x3000 is reached only through it, and through the second session by a link.
void adjacency_reports() {
  const auto event = [](uint64_t neighbour, uint64_t sequence) {
    return mesh::AdjacencyReport{neighbour, sequence}.encode();
  };
  FuzzInputWriter repair;
  repair.u8(0).piece(event(0x3000, 1));
  seed("adjacency_report", "repair", repair.bytes());
  FuzzInputWriter stale;
  stale.u8(1).piece(event(0x3001, 5)).u8(1).piece(event(0x3001, 5)).u8(0x21).piece(event(0x3001, 4));
  seed("adjacency_report", "stale", stale.bytes());
  FuzzInputWriter odd;
  const auto e = event(0x3002, 1);
  odd.u8(2).piece(std::span<const uint8_t>(e.data(), 15)).u8(2).piece(event(0x2002, 1)).u8(4).piece(e);
  seed("adjacency_report", "ignored", odd.bytes());
}

// Handshake datagrams for `complete_handshake`: the form byte, the route header after its magic,
// then the message or (well-formed forms) the node id and further payload.
void complete_handshake() {
  constexpr uint64_t kSelf = 0x1000'2000'3000'4000ull;
  const auto input = [&](uint8_t form, uint8_t hops, uint32_t hint, std::span<const uint8_t> rest) {
    FuzzInputWriter w;
    w.u8(form).u8(16).u8(hops).u8(0).u8(0).le<uint32_t>(hint).le<uint64_t>(kSelf).raw(rest);
    return w.bytes();
  };
  FuzzInputWriter id;
  id.le<uint64_t>(0x0123'4567'89AB'CDEFull);
  Bytes with_extra = id.bytes();
  with_extra.insert(with_extra.end(), {'e', 'x', 't', 'r', 'a'});
  FuzzInputWriter low;
  low.le<uint64_t>(0x89AB'CDEFull);
  Bytes garbage(56);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i);
  seed("complete_handshake", "first_message", input(0x09, 0, 0, id.bytes()));
  seed("complete_handshake", "first_message_relayed_kept", input(0x0D, 2, 0, with_extra));
  seed("complete_handshake", "first_message_while_dialling", input(0x0B, 0, 0, low.bytes()));
  seed("complete_handshake", "hint_mismatch", input(0x01, 0, 0x1111'1111, id.bytes()));
  seed("complete_handshake", "garbage_message", input(0x02, 0, 0x2222'2222, garbage));
  seed("complete_handshake", "short_message", input(0x00, 0, 0x3333'3333, Bytes(20)));
  // The dialled peer's answer (made by the target), straight and over two hops.
  seed("complete_handshake", "dial_answered", input(0x82, 0, 0x4444'4444, {}));
  seed("complete_handshake", "dial_answered_relayed", input(0x92, 2, 0x5555'5555, with_extra));
}

// ---- sessions ------------------------------------------------------------------------------

// A transport script (fuzz/support/transport_script.hpp): a built packet, a hand-sealed one, a
// heartbeat, a replay and an altered copy.
Bytes transport_script() {
  FuzzInputWriter w;
  w.u8(1).u8(2).piece(text_bytes("first event")).piece(text_bytes("second")).le<uint64_t>(5).le<uint64_t>(0).u8(1)
      .le<uint16_t>(0x0A02).u8(0);
  w.u8(2).u8(0).u8(0).le<uint16_t>(0).le<uint16_t>(0).u8(0).le<uint16_t>(24).le<uint64_t>(1).le<uint64_t>(2)
      .le<uint64_t>(3).le<uint16_t>(0).le<uint16_t>(0).le<uint16_t>(1);
  const uint8_t event[] = {4, 0, 0, 0, 'p', 'i', 'n', 'g'};
  w.piece(event).le<uint16_t>(0);
  w.u8(3);
  w.u8(4).u8(0);
  w.u8(5).u8(1).le<uint16_t>(70).u8(0x01);
  return w.bytes();
}

// Steps of the packet_dispatch script: op, route, sequence, event count, then the plaintext.
void dispatch_step(FuzzInputWriter& w, uint8_t op, uint8_t route, uint8_t sequence,
                   std::initializer_list<std::string_view> events) {
  Bytes plaintext;
  for (std::string_view e : events) {
    const auto n = static_cast<uint32_t>(e.size());
    for (int i = 0; i < 4; ++i) plaintext.push_back(static_cast<uint8_t>(n >> (8 * i)));
    plaintext.insert(plaintext.end(), e.begin(), e.end());
  }
  w.u8(op).u8(route).u8(sequence).le<uint16_t>(static_cast<uint16_t>(events.size())).piece(plaintext);
}

void packet_dispatch() {
  {  // event data in order on the reliable stream, then an announcement off any stream
    FuzzInputWriter w;
    w.u8(1);
    dispatch_step(w, 0, 1, 0, {"", "abc"});
    dispatch_step(w, 9, 0, 0, {"xyz"});
    seed("packet_dispatch", "in_order", w.bytes());
  }
  {  // 2, then 1, then 0: held, held, then all three released in order
    FuzzInputWriter w;
    w.u8(0);
    dispatch_step(w, 0, 1, 2, {"two"});
    dispatch_step(w, 0, 1, 1, {"one"});
    dispatch_step(w, 0, 1, 0, {"zero"});
    seed("packet_dispatch", "reordered", w.bytes());
  }
  {  // an accounted id without a branch, a replay, a changed byte, sensing with and without a sender
    FuzzInputWriter w;
    w.u8(1);
    dispatch_step(w, 23, 2, 0, {"migration"});
    dispatch_step(w, 0x20 | 9, 0, 0, {"again"});
    dispatch_step(w, 0x40 | 9, 0, 0, {"flipped"});
    w.le<uint16_t>(70).u8(0x01);
    dispatch_step(w, 11, 0, 0, {"interest"});
    dispatch_step(w, 0x80 | 11, 0, 0, {"interest"});
    seed("packet_dispatch", "mixed", w.bytes());
  }
  {  // the node's own accounting (setup bit 1): a reliable start, in order, then out of order
    FuzzInputWriter w;
    w.u8(2);
    dispatch_step(w, 0, 1 | (1 << 4) | (1 << 2), 0, {"start"});  // flags 0x41
    dispatch_step(w, 0, 1 | (1 << 2), 1, {"next"});
    dispatch_step(w, 0, 1 | (1 << 2), 3, {"ahead"});
    dispatch_step(w, 0, 1 | (1 << 2), 2, {"gap"});
    dispatch_step(w, 0, 1 | (1 << 2), 2, {"duplicate"});
    dispatch_step(w, 0, 2, 0, {"plain"});
    seed("packet_dispatch", "accounted_reliable", w.bytes());
  }
  {  // the node's own accounting on a stream the session has no entry for
    FuzzInputWriter w;
    w.u8(3);
    dispatch_step(w, 23, 3 | (1 << 2), 0, {"new", "stream"});
    dispatch_step(w, 23, 3 | (1 << 2), 1, {"again"});
    seed("packet_dispatch", "accounted_new_stream", w.bytes());
  }
}

void packet_open() {
  wire::PacketHeader h;
  h.flags = wire::FLAG_RELIABLE;
  h.session_id = 0x0123456789ABCDEFULL;
  h.session_fold = wire::session_fold(h.session_id);
  h.counter = 1;
  h.payload_len = 8;
  h.event_count = 1;
  Bytes datagram(wire::kHeaderLen + 8 + wire::kPacketTagLen);
  h.encode(std::span<uint8_t, wire::kHeaderLen>(datagram.data(), wire::kHeaderLen));
  seed("packet_open", "datagram", with_mode(0, datagram));
  h.flags = wire::FLAG_HEARTBEAT;
  h.payload_len = 0;
  h.event_count = 0;
  Bytes heartbeat(wire::kHeartbeatLen);
  h.encode(std::span<uint8_t, wire::kHeaderLen>(heartbeat.data(), wire::kHeaderLen));
  seed("packet_open", "heartbeat", with_mode(0, heartbeat));
  seed("packet_open", "session_script", with_mode(1, transport_script()));
}

void noise() {
  std::array<uint8_t, 32> secret{};
  secret.fill(7);
  const auto responder_static = wire::X25519Keypair::from_secret(secret);
  std::array<uint8_t, 32> psk{};
  psk.fill(0x42);
  const auto prologue = wire::handshake_prologue(1, 2);
  auto initiator = wire::NoiseHandshake::initiator(psk, responder_static.public_key, prologue);
  auto responder = wire::NoiseHandshake::responder(psk, responder_static, prologue);
  std::array<uint8_t, 32> ephemeral{};
  ephemeral.fill(0x21);
  initiator->use_ephemeral_for_testing(ephemeral);
  ephemeral.fill(0x43);
  responder->use_ephemeral_for_testing(ephemeral);
  const auto first = initiator->write_message(text_bytes("hello"));
  (void)responder->read_message(*first);
  const auto second = responder->write_message({});
  seed("noise_read", "first_message", with_mode(0, *first));
  seed("noise_read", "second_message", with_mode(0, *second));

  FuzzInputWriter w;
  w.piece(text_bytes("hello")).u8(0).le<uint16_t>(0).piece(text_bytes("welcome")).u8(0).le<uint16_t>(0).u8(1);
  w.raw(transport_script());
  seed("noise_read", "handshake_then_transport", with_mode(1, w.bytes()));
  FuzzInputWriter back;
  back.piece({}).u8(0).le<uint16_t>(0).piece({}).u8(0).le<uint16_t>(0).u8(0);
  back.raw(transport_script());
  seed("noise_read", "handshake_then_replies", with_mode(1, back.bytes()));
  FuzzInputWriter altered;
  altered.piece(text_bytes("x")).u8(0).le<uint16_t>(0).piece(text_bytes("y")).u8(0x80).le<uint16_t>(40);
  seed("noise_read", "altered_second", with_mode(1, altered.bytes()));
}

// ---- identity and authority --------------------------------------------------------------------

void identity_files() {
  const auto cert = fuzzing::owner_cert();
  seed("owner_cert_decode", "cert", cert.encode());
  seed("audience_key_file", "key", fuzzing::audience_key_file());
  seed("owner_membership_json", "object", fuzzing::owner_membership_json());
  seed("owner_membership_json", "with_skew", fuzzing::owner_membership_json(6, 120));
  seed("owner_membership_json", "array",
       "[1, \"" + wire::hex_encode(cert.org) + "\", \"" + wire::hex_encode(cert.encode()) + "\"]");
  seed("revocation_state_json", "empty", "{\"version\":1,\"floors\":[]}");
  seed("revocation_state_json", "floors", fuzzing::revocation_state_json(2));

  using identity::ChallengeMessage;
  using identity::ChallengeRequest;
  using identity::ProofMessage;
  using identity::ResultMessage;
  const auto prover = identity::EntityKeypair::from_signing_key(testing::key_of(5));
  identity::IdentityChallenge challenge{};
  challenge.fill(0x5C);
  // The verifier's script (fuzz/identity_proof_message.cpp): op % 4 is a raw event (0), a
  // challenge request (1), a proof of the last challenge signed by the target (2) or time (3);
  // op bit 2 sends from the prover's node.
  const auto raw = [](const identity::IdentityMessage& m) {
    FuzzInputWriter w;
    w.u8(0x04).piece(identity::encode_identity_message(m));
    return w.bytes();
  };
  seed("identity_proof_message", "request", raw(ChallengeRequest{1}));
  seed("identity_proof_message", "challenge",
       raw(ChallengeMessage{2, identity::EntityId(testing::key_of(6).public_key()), challenge}));
  seed("identity_proof_message", "proof", raw(ProofMessage{3, prover.entity_id(), challenge, prover.sign(challenge)}));
  seed("identity_proof_message", "result", raw(ResultMessage{4, true, identity::IdentityResultCode::Accepted}));
  FuzzInputWriter proven;
  proven.u8(0x05).le<uint64_t>(9).u8(0x06);
  seed("identity_proof_message", "proven", proven.bytes());
  FuzzInputWriter late;
  late.u8(0x05).le<uint64_t>(10).u8(0x03).u8(31).u8(0x06);
  seed("identity_proof_message", "proof_too_late", late.bytes());
  FuzzInputWriter wrong_key;
  wrong_key.u8(0x05).le<uint64_t>(11).u8(0x0E).u8(0x05).le<uint64_t>(12).u8(0x26);
  seed("identity_proof_message", "wrong_key_then_bad_signature", wrong_key.bytes());

  // The target XORs its input into a valid envelope: zeros open, one flipped byte does not.
  seed("identity_envelope", "zero_mask", Bytes(identity::kIdentityEnvelopeLen, 0));
  Bytes flip(identity::kIdentityEnvelopeLen, 0);
  flip[100] = 1;
  seed("identity_envelope", "one_flip", flip);
  identity::EnvelopeBinding binding{};
  std::array<uint8_t, 32> secret{};
  secret.fill(0x22);
  const auto recipient = wire::X25519Keypair::from_secret(secret);
  const auto daemon = identity::EntityKeypair::from_signing_key(testing::key_of(8));
  seed("identity_envelope", "envelope", identity::IdentityEnvelope::seal(binding, daemon, recipient.public_key)->encode());

  const std::string membership = fuzzing::owner_membership_json();
  using F = std::optional<Bytes>;
  const auto files = [](F a, F b, F c) { return fuzzing::join_files({std::move(a), std::move(b), std::move(c)}); };
  seed("node_authority_load", "complete",
       files(text_bytes(membership), fuzzing::audience_key_file(), text_bytes(fuzzing::revocation_state_json(0))));
  seed("node_authority_load", "revoked",
       files(text_bytes(membership), fuzzing::audience_key_file(), text_bytes(fuzzing::revocation_state_json(9))));
  seed("node_authority_load", "no_key", files(text_bytes(membership), std::nullopt, text_bytes("{}")));
  seed("revocation_store_open", "floors", fuzzing::revocation_state_json(2));
  seed("revocation_store_open", "empty", "{\"version\":1,\"floors\":[]}");
  seed("revocation_store_open", "array_form", "[1, []]");
  seed("revocation_store_open", "absent", fuzzing::kAbsentFile);
}

void scoped_announcement() {
  const auto signer = identity::EntityKeypair::from_signing_key(testing::key_of(7));
  std::array<uint8_t, 32> key{};
  key.fill(0x42);
  std::array<uint8_t, 32> org{}, audience{}, grant{};
  org.fill(1);
  audience.fill(2);
  grant.fill(3);
  const auto sealed = behavior::OrgScopedAnnouncement::seal(signer, org, identity::OrgCert{}, audience, grant, key, 4,
                                                            5, text_bytes("announce"));
  seed("org_scoped_announcement", "wire_form", with_mode(0, sealed->encode()));
  const Bytes plaintext = {8, 0, 'a', 'n', 'n', 'o', 'u', 'n', 'c', 'e'};
  seed("org_scoped_announcement", "plaintext", with_mode(1, plaintext));
}

void permission_token() {
  const auto root = testing::key_of(0x31);
  const auto member = testing::key_of(0x32);
  channel::PermissionToken t;
  t.issuer = root.public_key();
  t.subject = member.public_key();
  t.rights = 3;
  t.scope = channel::channel_scope_hash("ops", "alerts");
  t.generation = 1;
  t.not_before = 1'699'990'000;
  t.not_after = 1'700'090'000;
  t.depth = 1;
  t.nonce = 77;
  t.signature = root.sign(t.signed_bytes());
  const channel::PermissionToken one[] = {t};
  // Raw mode (first byte 0): a token or a chain as it travels.
  seed("permission_token", "token", with_mode(0, t.encode()));
  seed("permission_token", "chain", with_mode(0, channel::encode_token_chain(one)));

  // Built mode (first byte 1): the check (rights, skew, floor key and value, flags), then per
  // token: keys, rights, scope, generation, depth, u16 start, u16 span (fuzz/permission_token.cpp).
  struct Link {
    uint8_t keys, rights, scope, generation, depth;
    uint16_t start, span;
  };
  const auto chain = [](uint8_t required, uint8_t floor_key, uint8_t floor, std::initializer_list<Link> links) {
    FuzzInputWriter w;
    w.u8(1).u8(required).u8(60).u8(floor_key).u8(floor).u8(1);
    for (const Link& l : links) {
      w.u8(l.keys).u8(l.rights).u8(l.scope).u8(l.generation).u8(l.depth).le<uint16_t>(l.start).le<uint16_t>(l.span);
    }
    return w.bytes();
  };
  constexpr uint8_t kSub = 2, kDelegate = 8, kAnyScope = 16;
  // Root (key 0) to key 1, which delegates to key 2, which delegates to key 3: depths 3, 2, 1,
  // windows nested.
  seed("permission_token", "built_direct", chain(kSub, 0, 0, {{1, kSub, 0, 1, 1, 0, 120}}));
  seed("permission_token", "built_delegated",
       chain(kSub, 0, 0, {{1, kSub | kDelegate, 0, 1, 3, 0, 240}, {2, kSub | kDelegate, 0, 1, 2, 60, 120},
                          {3, kSub, 0, 1, 1, 120, 60}}));
  seed("permission_token", "built_any_scope", chain(kSub, 0, 0, {{1, kSub | kAnyScope, 7, 1, 1, 0, 120}}));
  // Each breaks one rule: a link not delegable, a depth not falling, a child window outside its
  // parent's, a revoked generation, a token signed by its subject, an issuer other than the parent.
  seed("permission_token", "built_not_delegable",
       chain(kSub, 0, 0, {{1, kSub, 0, 1, 2, 0, 240}, {2, kSub, 0, 1, 1, 0, 120}}));
  seed("permission_token", "built_depth_kept",
       chain(kSub, 0, 0, {{1, kSub | kDelegate, 0, 1, 2, 0, 240}, {2, kSub, 0, 1, 2, 0, 120}}));
  seed("permission_token", "built_window_outside",
       chain(kSub, 0, 0, {{1, kSub | kDelegate, 0, 1, 2, 60, 120}, {2, kSub, 0, 1, 1, 0, 240}}));
  seed("permission_token", "built_revoked", chain(kSub, 0, 5, {{1, kSub, 0, 4, 1, 0, 120}}));
  seed("permission_token", "built_signed_by_subject", chain(kSub, 0, 0, {{0x81, kSub, 0, 1, 1, 0, 120}}));
  seed("permission_token", "built_foreign_issuer",
       chain(kSub, 0, 0, {{1, kSub | kDelegate, 0, 1, 2, 0, 240}, {2 | 8 | (5 << 4), kSub, 0, 1, 1, 0, 120}}));
}

// The organisation capability target's built mode (fuzz/org_capability_event.cpp): mode byte 1,
// then per event op (announcer, relay, listed, hop), issue, expiry, payload, edit offset and mask.
void org_capability_event() {
  struct Event {
    uint8_t op, issue, expiry, payload, at, x;
  };
  const auto events = [](std::initializer_list<Event> list) {
    FuzzInputWriter w;
    w.u8(1);
    for (const Event& e : list) w.u8(e.op).u8(e.issue).u8(e.expiry).u8(e.payload).u8(e.at).u8(e.x);
    return w.bytes();
  };
  constexpr uint8_t kRelayed = 4, kListed = 8;
  const auto hop = [](uint8_t h) { return static_cast<uint8_t>(h << 4); };
  seed("org_capability_event", "built_applied_then_replayed",
       events({{0, 1, 64, 0, 0, 0}, {0, 1, 64, 0, 0, 0}, {kRelayed | hop(3), 1, 64, 0, 0, 0}}));
  seed("org_capability_event", "built_improved",
       events({{kRelayed | hop(5), 2, 64, 1, 0, 0}, {kRelayed | hop(2), 2, 64, 1, 0, 0}, {kRelayed | hop(2), 2, 64, 1, 0, 0}}));
  seed("org_capability_event", "built_listed_forgotten",
       events({{kListed, 3, 64, 0, 0, 0}, {0, 3, 64, 0, 0, 0}}));
  seed("org_capability_event", "built_newer_issue_and_other_member",
       events({{0, 1, 64, 0, 0, 0}, {0, 2, 64, 1, 0, 0}, {1, 1, 64, 2, 0, 0}, {1, 1, 64, 3, 0, 0}}));
  seed("org_capability_event", "built_revoked_and_outsider", events({{2, 1, 64, 0, 0, 0}, {3, 1, 64, 0, 0, 0}}));
  seed("org_capability_event", "built_expired_and_late",
       events({{0, 4, 20, 0, 0, 0}, {0, 5, 64, 0x80, 0, 0}, {hop(15) | kRelayed, 6, 64, 0, 0, 0}}));
  seed("org_capability_event", "built_edited", events({{0, 7, 64, 0, 20, 0x41}, {0, 7, 64, 0, 0, 0}}));
}

// ---- subnets -------------------------------------------------------------------------------

// The fields `signed_credential_set` reads: a direct set (flags 0) or a delegated one (flags 1).
FuzzInputWriter& credential_fields(FuzzInputWriter& w, bool delegated, uint8_t generation) {
  w.u8(delegated ? 1 : 0).u8(2).le<uint32_t>(0).u8(2).le<uint8_t>(generation).le<uint16_t>(100)
      .le<uint32_t>(86'000).le<uint64_t>(1);
  if (delegated) w.u8(1).le<uint32_t>(0).u8(6).le<uint8_t>(generation).le<uint16_t>(1000).le<uint32_t>(100'000);
  return w;
}

// `apply_floors`: a subnet floor at 10 (floor 3) and a subject floor at 10.20 (floor 2, rights 1).
FuzzInputWriter& floor_fields(FuzzInputWriter& w) {
  return w.u8(2).u8(1 << 1).le<uint32_t>(0).le<uint8_t>(1).le<uint8_t>(3)
      .u8(1 | (2 << 1)).le<uint32_t>(0).le<uint8_t>(1).le<uint8_t>(2).u8(0);
}

// One record of each kind from the test authority, signed by its root: a descriptor, a gateway
// advertisement and an export policy current at the fixtures' time, a subnet floor and a subject
// floor.
std::array<subnet::SubnetAuthMessage, 5> test_authority_records() {
  using namespace qel::subnet;
  using fuzzing::authority_id;
  using fuzzing::kEpoch;
  using fuzzing::root_key;
  using subnet::testing::signed_record;
  SubnetDescriptor d;
  d.authority_id = authority_id();
  d.subnet = SubnetId::from_levels(10);
  d.topology_epoch = kEpoch;
  d.body.fill(0xD1);
  GatewayAdvertisement g;
  g.authority_id = authority_id();
  g.subnet = SubnetId::from_levels(10, 20);
  g.topology_epoch = kEpoch;
  g.not_before = fuzzing::kT0;
  g.not_after = fuzzing::kT0 + 3600;
  ExportPolicy e;
  e.authority_id = authority_id();
  e.subnet = SubnetId::from_levels(10);
  e.topology_epoch = kEpoch;
  e.entries = {1, 2, 3};
  e.not_before = fuzzing::kT0;
  e.not_after = fuzzing::kT0 + 3600;
  return {signed_record(d, root_key()), signed_record(g, root_key()), signed_record(e, root_key()),
          subnet::testing::subnet_floor(authority_id(), kEpoch, SubnetId::from_levels(10), 1, 3, root_key()),
          subnet::testing::subject_floor(authority_id(), kEpoch, SubnetId::from_levels(10, 20),
                                         fuzzing::requester_subject(), 1, 1, 2, root_key())};
}

void subnets() {
  using namespace qel::subnet;
  using fuzzing::authority_id;
  using fuzzing::kEpoch;
  using fuzzing::root_key;
  const auto& tk = fuzzing::test_authority();
  (void)tk;

  // Records without their type byte, behind the target's mode byte.
  const auto record = [](const SubnetAuthMessage& m) {
    const auto bytes = encode_subnet_auth_message(m);
    return Bytes(bytes.begin() + 1, bytes.end());
  };
  const auto signed_records = test_authority_records();
  const auto& floor = std::get<subnet::SubnetFloorRecord>(signed_records[3]);
  const auto& subject = std::get<subnet::SubjectFloorRecord>(signed_records[4]);
  const std::pair<const char*, SubnetAuthMessage> records[] = {
      {"subnet_record_descriptor", signed_records[0]},
      {"subnet_record_gateway_advertisement", signed_records[1]},
      {"subnet_record_export_policy", signed_records[2]},
      {"subnet_record_subnet_floor", floor},
      {"subnet_record_subject_floor", subject},
  };
  for (const auto& [target, message] : records) {
    seed(target, "signed", with_mode(0, record(message)));
    seed(target, "resigned", with_mode(1, record(message)));
    seed(target, "resigned_test_authority", with_mode(3, record(message)));
  }

  // Floor snapshots: the entries are whole records.
  const std::vector<Bytes> entries = {encode_subnet_auth_message(floor), encode_subnet_auth_message(subject)};
  const Bytes snapshot = SubnetFloorStore::encode(entries);
  const Bytes empty = SubnetFloorStore::encode({});
  seed("floor_snapshot", "empty", empty);
  seed("floor_snapshot", "two_records", snapshot);
  seed("floor_snapshot", "body_only", Bytes(snapshot.begin(), snapshot.end() - kFloorSnapshotTrailerLen));
  using F = std::optional<Bytes>;
  const auto files = [](F a, F b) { return fuzzing::join_files({std::move(a), std::move(b)}); };
  seed("floor_store_open", "two_records", files(Bytes{}, snapshot));
  seed("floor_store_open", "empty_store", files(Bytes{}, empty));
  seed("floor_store_open", "new_directory", files(std::nullopt, std::nullopt));
  seed("floor_store_open", "no_snapshot", files(Bytes{}, std::nullopt));
  seed("enrollment_snapshot_read", "snapshot", files(Bytes{}, snapshot));
  seed("enrollment_snapshot_read", "empty_file", files(Bytes{}, Bytes{}));
  seed("enrollment_snapshot_read", "no_lock", files(std::nullopt, snapshot));

  // Credential sets: wire forms (even mode) and fields to sign (odd mode).
  FuzzInputWriter direct_fields, delegated_fields;
  credential_fields(direct_fields, false, 5);
  credential_fields(delegated_fields, true, 5);
  qel::fuzzing::FuzzInput direct_in(direct_fields.bytes()), delegated_in(delegated_fields.bytes());
  const CredentialSet direct = fuzzing::signed_credential_set(direct_in);
  const CredentialSet delegated = fuzzing::signed_credential_set(delegated_in);
  seed("subnet_credential_set", "direct", with_mode(0, encode_subnet_admission_message(direct)));
  seed("subnet_credential_set", "delegated", with_mode(0, encode_subnet_admission_message(delegated)));
  for (const bool with_delegation : {false, true}) {
    FuzzInputWriter w;
    floor_fields(w);
    credential_fields(w, with_delegation, 5).le<uint32_t>(10).le<uint16_t>(0);
    seed("subnet_credential_set", with_delegation ? "signed_delegated" : "signed_direct", with_mode(1, w.bytes()));
  }
  FuzzInputWriter below;
  floor_fields(below);
  credential_fields(below, false, 2).le<uint32_t>(10).le<uint16_t>(0);
  seed("subnet_credential_set", "signed_below_floor", with_mode(1, below.bytes()));

  // Admission events (even mode) and whole admissions (odd mode).
  const AdmissionChallenge challenge{1, fuzzing::verifier_id().bytes(), fuzzing::kSession, fuzzing::bytes32(0xC4)};
  FuzzInputWriter presentation_fields;
  credential_fields(presentation_fields, false, 5).u8(0).u8(1);
  qel::fuzzing::FuzzInput presentation_in(presentation_fields.bytes());
  const auto presentation = fuzzing::signed_presentation(presentation_in, challenge, 2);
  seed("subnet_admission_message", "challenge_request", with_mode(0, encode_admission_message(AdmissionChallengeRequest{1})));
  seed("subnet_admission_message", "challenge", with_mode(0, encode_admission_message(challenge)));
  seed("subnet_admission_message", "presentation", with_mode(0, encode_admission_message(presentation)));
  seed("subnet_admission_message", "result", with_mode(0, encode_admission_message(AdmissionResult{2, std::nullopt})));
  seed("subnet_admission_message", "withdrawal",
       with_mode(0, encode_admission_message(AdmissionWithdrawal{3, authority_id(), SubnetId::from_levels(10, 20)})));
  for (const bool with_delegation : {false, true}) {
    FuzzInputWriter w;
    floor_fields(w).u8(0);
    credential_fields(w, with_delegation, 5).u8(0).u8(1);  // presentation flags, rights
    w.u8(0).u8(0);                                         // the withdrawal names the admission
    seed("subnet_admission_message", with_delegation ? "admission_delegated" : "admission_direct",
         with_mode(1, w.bytes()));
  }

  // The receive entry: setup, floors, then steps (challenge request, presentation, withdrawal,
  // a reply from the peer, raw bytes, time).
  FuzzInputWriter script;
  script.u8(0x10 | 0x03).u8(0);
  script.u8(1);
  script.u8(2);
  credential_fields(script, false, 5).u8(0).u8(1);
  script.u8(3).u8(0).le<uint32_t>(0);
  script.u8(0).piece(encode_admission_message(AdmissionResult{9, SubnetRejectReason::revoked}));
  script.u8(4).le<uint16_t>(500);
  script.u8(0x80 | 1).le<uint64_t>(0x9999);
  seed("admission_dispatch", "admission", script.bytes());
  FuzzInputWriter burst;
  burst.u8(0x10).u8(0);
  for (int i = 0; i < 4; ++i) burst.u8(1);
  burst.u8(4).le<uint16_t>(60'000).u8(1);
  seed("admission_dispatch", "rate_limit", burst.bytes());
  FuzzInputWriter busy;
  busy.u8(0x00).u8(0).u8(1).u8(0).piece(encode_admission_message(challenge));
  seed("admission_dispatch", "no_permits", busy.bytes());
}

void fold_dispatch() {
  seed("fold_dispatch", "kind1", Bytes{0x01, 0xAA, 0xBB});
  seed("fold_dispatch", "kind4_long_prefix", Bytes{0x84, 0x00, 0x01});
  seed("fold_dispatch", "unknown_kind", Bytes{0x82, 0x01, 0x00});
}

void socket_addr() {
  seed("socket_addr_parse", "v4", "192.0.2.1:9000");
  seed("socket_addr_parse", "v6", "[2001:db8::1]:443");
  seed("socket_addr_parse", "v6_scope", "[fe80::1%2]:9000");
  seed("socket_addr_parse", "v4_mapped", "[::ffff:192.0.2.1]:1");
}


// ---- capabilities --------------------------------------------------------------------------

// A set with a tag of every shape (namespaced with either separator and without a value,
// reserved, opaque) and metadata texts that need escaping.
behavior::CapabilitySet full_capability_set() {
  using namespace behavior;
  CapabilitySet set;
  set.tags.insert(Tag(NamespacedTag{TagNamespace::Hardware, "memory_gb", TagValue{TagSeparator::Equals, "64"}}));
  set.tags.insert(Tag(NamespacedTag{TagNamespace::Software, "model.0.id", TagValue{TagSeparator::Colon, "llama"}}));
  set.tags.insert(Tag(NamespacedTag{TagNamespace::Devices, "camera", std::nullopt}));
  set.tags.insert(Tag(NamespacedTag{TagNamespace::Dataforts, "blob", TagValue{TagSeparator::Equals, ""}}));
  set.tags.insert(Tag(ReservedTag{ReservedPrefix::Causal, "log:7"}));
  set.tags.insert(Tag(ReservedTag{ReservedPrefix::Scope, "org"}));
  set.tags.insert(Tag(OpaqueTag{"nat:open"}));
  set.metadata["region"] = "eu-west";
  set.metadata["note"] = "quote\" backslash\\ tab\t \xC3\xA9";
  return set;
}

// The positional form of a set: [tags, metadata].
std::string positional_capability_set(const behavior::CapabilitySet& set) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  w.begin_array();
  for (const behavior::Tag& tag : set.tags) w.string(tag.text());
  w.end_array();
  w.begin_object();
  for (const auto& [k, v] : set.metadata) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
  w.end_array();
  return out;
}

void capability_tags() {
  using namespace behavior;
  const std::pair<const char*, Tag> tags[] = {
      {"namespaced_equals", Tag(NamespacedTag{TagNamespace::Hardware, "gpu.vendor", TagValue{TagSeparator::Equals, "nvidia"}})},
      {"namespaced_colon", Tag(NamespacedTag{TagNamespace::Software, "model.0.id", TagValue{TagSeparator::Colon, "llama"}})},
      {"namespaced_key", Tag(NamespacedTag{TagNamespace::Devices, "camera", std::nullopt})},
      {"reserved_causal", Tag(ReservedTag{ReservedPrefix::Causal, "log:7"})},
      {"reserved_fork_of", Tag(ReservedTag{ReservedPrefix::ForkOf, "chain=3"})},
      {"opaque", Tag(OpaqueTag{"nat:open"})},
  };
  for (const auto& [name, tag] : tags) seed("capability_tag", name, tag.text());

  // The views' script: pieces of tag text, or (first byte 0) a metadata key and value split at a
  // NUL.
  const auto views = [](std::initializer_list<std::string_view> pieces) {
    FuzzInputWriter w;
    for (std::string_view p : pieces) w.piece(text_bytes(p));
    return w.bytes();
  };
  using namespace std::string_view_literals;
  seed("capability_views", "hardware",
       views({"hardware.cpu_cores=16", "hardware.cpu_threads=32", "hardware.memory_gb=+64", "hardware.storage_gb=2000",
              "hardware.network_gbps=10", "hardware.gpu", "hardware.gpu.model=h100", "hardware.gpu.vendor=nvidia",
              "hardware.gpu.vram_gb=80", "hardware.gpu.tensor_cores=528", "hardware.gpu.compute_units=132",
              "hardware.gpu.fp16_tflops_x10=9890", "hardware.memory_gb=8"}));
  seed("capability_views", "models",
       views({"software.model.0.id=llama", "software.model.0.family=llama3", "software.model.0.modalities=text,image,tool_use",
              "software.model.0.quantization=q4", "software.model.0.parameters_b_x10=80",
              "software.model.0.context_length=8192", "software.model.0.tokens_per_sec=40", "software.model.0.loaded=true",
              "software.model.7.id=whisper", "software.model.7.modalities=audio", "software.model.x.id=bad"}));
  seed("capability_views", "tools",
       views({"software.tool.0.tool_id=grep", "software.tool.0.name=Grep", "software.tool.0.version=2.1.0",
              "software.tool.0.requires=fs,net", "software.tool.0.estimated_time_ms=250", "software.tool.0.stateless=false",
              "software.tool.3.tool_id=echo", "\0tool::grep::input_schema\0{\"type\":\"object\"}"sv,
              "\0tool::grep::output_schema\0{}"sv, "\0tool::gone::input_schema\0{}"sv}));
}

void capability_sets() {
  using namespace behavior;
  const CapabilitySet empty;
  const CapabilitySet full = full_capability_set();
  seed("capability_set_json", "empty", capability_set_json(empty));
  seed("capability_set_json", "full", capability_set_json(full));
  seed("capability_set_json", "positional", positional_capability_set(full));
  seed("capability_set_json", "nul_and_junk", capability_set_json(full) + std::string("\0junk", 5));
  seed("capability_set_compact", "empty", encode_capability_set_compact(empty));
  seed("capability_set_compact", "full", encode_capability_set_compact(full));
  seed("capability_set_compact", "json_object", capability_set_json(full));
}

// The positional form of an announcement's first seven members: [node_id, entity_id, version,
// timestamp_ns, ttl_secs, capabilities, signature].
std::string positional_announcement(const behavior::CapabilityAnnouncement& a) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  w.number(a.node_id);
  w.hex(a.entity_id.bytes());
  w.number(a.version);
  w.number(a.timestamp_ns);
  w.number(a.ttl_secs);
  write_capability_set_json(w, a.capabilities);
  if (a.signature) {
    w.hex(*a.signature);
  } else {
    w.null();
  }
  w.end_array();
  return out;
}

void capability_announcements() {
  using namespace behavior;
  const auto entity = testing::key_of(7);
  CapabilityAnnouncement minimal;
  minimal.entity_id = identity::EntityId(entity.public_key());
  minimal.node_id = identity::derive_node_id(minimal.entity_id);
  minimal.timestamp_ns = fuzzing::kCapabilityNow * 1'000'000'000ull;
  minimal.ttl_secs = 60;
  seed("capability_announcement", "unsigned", minimal.to_json());
  seed("capability_announcement", "nul_and_junk", minimal.to_json() + std::string("\0junk", 5));
  CapabilityAnnouncement signed_one = minimal;
  signed_one.version = 1;
  signed_one.capabilities = full_capability_set();
  fuzzing::sign_announcement(signed_one, entity);
  seed("capability_announcement", "signed", signed_one.to_json());
  seed("capability_announcement", "signed_positional", positional_announcement(signed_one));
  const CapabilityAnnouncement full = fuzzing::full_announcement();
  seed("capability_announcement", "owner_cert", full.to_json());

  // Edit scripts over the full announcement's text: none, edits a receiver must still accept as
  // signed (the unsigned hop count, hex case, whitespace), one of a signed member, one that breaks
  // the syntax.
  const std::string text = full.to_json();
  const auto at = [&](std::string_view needle, std::size_t past) {
    const std::size_t found = text.find(needle);
    if (found == std::string::npos) {
      std::fprintf(stderr, "announcement text lacks %s\n", std::string(needle).c_str());
      std::exit(1);
    }
    return found + past;
  };
  using fuzzing::TextEdit;
  const auto edits = [&](std::initializer_list<std::tuple<TextEdit, std::size_t, uint8_t>> list) {
    Bytes script;
    for (const auto& [op, pos, byte] : list) {
      const auto e = fuzzing::text_edit(op, pos, text.size(), byte);
      if (!e) {
        std::fprintf(stderr, "no edit script reaches position %zu\n", pos);
        std::exit(1);
      }
      script.insert(script.end(), e->begin(), e->end());
    }
    return script;
  };
  // Positions in the original text; every edit below keeps the text's length up to its position.
  const std::size_t hop = at("\"hop_count\":", 12);
  const std::size_t signature_hex = at("\"signature\":\"", 13);
  const std::size_t cert_hex = at("\"owner_cert\":\"", 14);
  const std::size_t region = at("\"eu-west\"", 1);
  seed("capability_announcement_mutation", "original", Bytes{});
  seed("capability_announcement_mutation", "hop_count", edits({{TextEdit::Overwrite, hop, '5'}}));
  Bytes hex_case;
  for (std::size_t i = 0; i < 128 && hex_case.size() < 4 * 3; ++i) {
    const char c = text[signature_hex + i];
    if (c >= 'a' && c <= 'f') {
      const auto e = edits({{TextEdit::FlipCase, signature_hex + i, 0}});
      hex_case.insert(hex_case.end(), e.begin(), e.end());
    }
  }
  const auto cert_case = edits({{TextEdit::FlipCase, cert_hex + 40, 0}, {TextEdit::FlipCase, cert_hex + 41, 0}});
  hex_case.insert(hex_case.end(), cert_case.begin(), cert_case.end());
  seed("capability_announcement_mutation", "hex_case", hex_case);
  seed("capability_announcement_mutation", "whitespace",
       edits({{TextEdit::Insert, hop, ' '}, {TextEdit::Insert, 1, '\n'}}));
  seed("capability_announcement_mutation", "signed_member", edits({{TextEdit::FlipCase, region, 0}}));
  seed("capability_announcement_mutation", "broken", edits({{TextEdit::Erase, hop, 0}}));

  // The dispatcher branch's scripts (fuzz/capability_announcement_branch.cpp): a mode byte (bit 0
  // unsigned allowed), then steps of an op byte (bits 0-1 what, bit 2 the origin sends, bit 3 the
  // sweep, bits 4-7 the clock's step) and a piece.
  const auto branch = [](uint8_t mode, std::initializer_list<std::pair<uint8_t, Bytes>> steps) {
    FuzzInputWriter w;
    w.u8(mode);
    for (const auto& [op, piece] : steps) w.u8(op).piece(piece);
    return w.bytes();
  };
  seed("capability_announcement_branch", "relayed_then_edited",
       branch(0, {{0x01, {}}, {0x01, edits({{TextEdit::Overwrite, hop, '9'}})}, {0x01, edits({{TextEdit::FlipCase, region, 0}})}}));
  seed("capability_announcement_branch", "other_keys_by_hop",
       branch(0, {{0x02, {1, 0, 1}}, {0x06, {2, 0, 1}}, {0x02, {3, 14, 1}}, {0x02, {3, 15, 2}}, {0x02, {4, 1, 7}}, {0x02, {4, 1, 5}}}));
  seed("capability_announcement_branch", "unsigned_allowed",
       branch(1, {{0x03, {5, 1, 1}}, {0x02, {5, 1, 2}}, {0x03, {5, 1, 9}}}));
  seed("capability_announcement_branch", "sweep_and_again", branch(0, {{0x01, {}}, {0xF8, {}}, {0xF8, {}}, {0x01, {}}}));
  seed("capability_announcement_branch", "raw", branch(0, {{0x00, text_bytes("{\"node_id\":1}")}, {0x04, {'[', '1'}}}));
  // Direct signed announcements of other keys with tags the node's assignment rules read: key,
  // hop count 0, version, then the tag texts.
  const auto tagged = [](uint8_t key, uint8_t version, std::string_view tags) {
    Bytes piece{key, 0, version};
    piece.insert(piece.end(), tags.begin(), tags.end());
    return piece;
  };
  seed("capability_announcement_branch", "assigned_subnets",
       branch(0, {{0x06, tagged(6, 1, "nat:open,hardware.gpu.vendor=nvidia,software.model.0.id=llama,dataforts.blob")},
                  {0x06, tagged(7, 1, "hardware.gpu.vendor=amd,nat:cone")},
                  {0x06, tagged(6, 2, "hardware.memory_gb=64,nat:symmetric,software.model.0.id=")},
                  {0x07, tagged(8, 1, "nat:open")}}));
}

// ---- runtime commands ----------------------------------------------------------------------

void grivix_commands() {
  using namespace grivix;
  using wire::Duration;
  const std::pair<const char*, AdminEvent> admin[] = {
      {"enter_maintenance", AdminEvent{AdminEvent::EnterMaintenance{5, std::nullopt}}},
      {"enter_maintenance_drain", AdminEvent{AdminEvent::EnterMaintenance{5, Duration(30, 500'000'000)}}},
      {"exit_maintenance", AdminEvent{AdminEvent::ExitMaintenance{5}}},
      {"drain", AdminEvent{AdminEvent::Drain{300, Duration::from_secs(60)}}},
      {"cordon", AdminEvent{AdminEvent::Cordon{7}}},
      {"uncordon", AdminEvent{AdminEvent::Uncordon{7}}},
      {"restart_all_daemons", AdminEvent{AdminEvent::RestartAllDaemons{7}}},
      {"clear_avoid_list", AdminEvent{AdminEvent::ClearAvoidList{7}}},
      {"drop_replicas_none", AdminEvent{AdminEvent::DropReplicas{7, {}}}},
      {"drop_replicas", AdminEvent{AdminEvent::DropReplicas{7, {1, 300, uint64_t{1} << 40}}}},
      {"invalidate_placement", AdminEvent{AdminEvent::InvalidatePlacement{7}}},
      {"freeze_cluster", AdminEvent{AdminEvent::FreezeCluster{Duration::from_secs(600)}}},
      {"thaw_cluster", AdminEvent{AdminEvent::ThawCluster{}}},
      {"flush_avoid_node", AdminEvent{AdminEvent::FlushAvoidLists{AvoidScope{AvoidScope::Node{3}}}}},
      {"flush_avoid_peer", AdminEvent{AdminEvent::FlushAvoidLists{AvoidScope{AvoidScope::Peer{4}}}}},
      {"flush_avoid_global", AdminEvent{AdminEvent::FlushAvoidLists{AvoidScope{}}}},
      {"force_evict_replica", AdminEvent{AdminEvent::ForceEvictReplica{11, 12}}},
      {"force_restart_daemon", AdminEvent{AdminEvent::ForceRestartDaemon{DaemonRef{9, "ingest-worker"}}}},
      {"force_cutover", AdminEvent{AdminEvent::ForceCutover{11, 13}}},
      {"kill_migration", AdminEvent{AdminEvent::KillMigration{77}}},
  };
  for (const auto& [name, event] : admin) {
    seed("grivix_admin_event", name, encode_admin_event(event));
    // The committed ICE verbs are also ICE actions.
    if (event.is_ice()) {
      IceAction action;
      std::visit(
          [&action](const auto& v) {
            if constexpr (std::is_constructible_v<IceAction::Body, decltype(v)>) action.body = v;
          },
          event.body);
      seed("grivix_ice_action", name, encode_ice_action(action));
    }
  }

  seed("grivix_blast_radius", "empty", blast_radius_record(BlastRadius{}));
  BlastRadius radius;
  radius.nodes = {1, 2, uint64_t{1} << 40};
  radius.chains = {300};
  radius.daemons = {DaemonRef{9, "ingest-worker"}, DaemonRef{10, ""}};
  radius.delay = Duration(5, 250'000'000);
  radius.stability_delta = -0.25f;
  for (uint8_t kind = 0; kind < BlastWarning::kKindCount; ++kind) {
    radius.warnings.push_back(BlastWarning{static_cast<BlastWarning::Kind>(kind), 11u + kind, 100u + kind});
    auto& w = radius.warnings.back();
    if (BlastWarning::id_count(w.kind) < 2) w.second = 0;
    if (BlastWarning::id_count(w.kind) < 1) w.first = 0;
  }
  seed("grivix_blast_radius", "every_warning", blast_radius_record(radius));
  BlastRadius freeze;
  freeze.nodes = {1, 2, 3};
  freeze.warnings = {BlastWarning{BlastWarning::Kind::FreezeBlocksOperators, 0, 0}};
  seed("grivix_blast_radius", "freeze", blast_radius_record(freeze));
}

// ---- daemon migration -------------------------------------------------------------------------

// A daemon's snapshot with its subscription ledger, and the migration messages that move it.
void daemon_migration() {
  using namespace grivix;
  using lifecycle::MigrationMessage;
  using M = MigrationMessage;
  const SubscriptionLedger ledger = {
      {1, wire::validate_channel_name("orders/eu").value(), std::nullopt},
      {2, wire::validate_channel_name("audit").value(), text_bytes("token")},
  };
  const Bytes bindings = encode_subscription_ledger(ledger);
  seed("subscription_ledger", "two_entries", bindings);
  seed("subscription_ledger", "empty_count", encode_subscription_ledger({}));

  const auto key = identity::EntityKeypair::from_signing_key(wire::Ed25519SigningKey::from_seed(std::array<uint8_t, 32>{7}));
  DaemonSnapshot snapshot;
  snapshot.entity_key = key.entity_id();
  snapshot.through_seq = 12;
  snapshot.head_link = {key.origin_hash(), 0xF0, 12, 0xABCDEF};
  snapshot.created_at_ns = 1'700'000'000'000'000'000;
  seed("daemon_snapshot", "minimal", snapshot.encode().value());
  snapshot.state = wire::SharedBytes::copy_of(text_bytes("counter=41"));
  snapshot.bindings = bindings;
  const Bytes with_state = snapshot.encode().value();
  seed("daemon_snapshot", "state_and_ledger", with_state);
  Bytes envelope(identity::kIdentityEnvelopeLen, 0x5C);
  envelope[0] = identity::kIdentityEnvelopeVersion;
  snapshot.identity_envelope = identity::IdentityEnvelope::decode(envelope).value();
  seed("daemon_snapshot", "with_envelope", snapshot.encode().value());

  lifecycle::CausalEvent event;
  event.payload = wire::SharedBytes::copy_of(text_bytes("deposit 5"));
  event.link = snapshot.head_link;
  event.timestamp_ns = 1'700'000'000'000'000'001;
  const std::pair<const char*, M> messages[] = {
      {"take_snapshot", M{M::TakeSnapshot{key.origin_hash(), 0x22}}},
      {"snapshot_ready", M{M::SnapshotReady{key.origin_hash(), 12, 0, 1, with_state}}},
      {"restore_complete", M{M::RestoreComplete{key.origin_hash(), 12}}},
      {"replay_complete", M{M::ReplayComplete{key.origin_hash(), 13, snapshot.head_link}}},
      {"cutover_notify", M{M::CutoverNotify{key.origin_hash(), 0x22}}},
      {"cleanup_complete", M{M::CleanupComplete{key.origin_hash()}}},
      {"failed_unsupported", M{M::MigrationFailed{key.origin_hash(), lifecycle::MigrationFailureReason::of(
                                                                       lifecycle::MigrationFailureReason::Code::Unsupported)}}},
      {"failed_state", M{M::MigrationFailed{key.origin_hash(),
                                            lifecycle::MigrationFailureReason::state_failed("restore failed: no factory")}}},
      {"failed_timeout", M{M::MigrationFailed{key.origin_hash(), lifecycle::MigrationFailureReason::not_ready_timeout(3)}}},
      {"buffered_events", M{M::BufferedEvents{key.origin_hash(), {event, event}}}},
      {"activate_target", M{M::ActivateTarget{key.origin_hash()}}},
      {"activate_ack", M{M::ActivateAck{key.origin_hash(), 13}}},
  };
  for (const auto& [name, message] : messages) seed("migration_message", name, message.encode().value());
  const auto chunks = lifecycle::chunk_snapshot(key.origin_hash(), Bytes(9000, 0x11), 12).value();
  seed("migration_message", "snapshot_ready_last_chunk", chunks.back().encode().value());
}

// ---- event-log store -------------------------------------------------------------------------

// The files of a persistent channel's generation 1 after appending `batches`, one second apart,
// through the store itself; `inline_tail` adds an inline record (and its timestamp) after them.
struct ChannelFiles {
  Bytes manifest, idx, dat, ts;
};

Bytes file_contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ChannelFiles channel_files(const std::vector<std::vector<std::string_view>>& batches, bool inline_tail) {
  using namespace redex;
  const auto fail = [](const char* what) {
    std::fprintf(stderr, "event-log seeds: %s failed\n", what);
    std::exit(1);
  };
  qel::test::TempDir tmp;
  StorageEnv& env = StorageEnv::system();
  const std::string dir = tmp.path() + "/chan";
  const std::string gen = generation_dir(dir, 1);
  if (!make_directories(env, gen) || !write_manifest(env, dir, 1)) fail("channel directory");
  RedexFileConfig config;
  config.persistent = true;
  auto disk = DiskSegment::open(env, dir, 1, sync_plan(config.fsync));
  if (!disk) fail("segment open");
  ManualClock clock;
  clock.set_wall(WallTime(std::chrono::seconds(1'800'000'000)));
  {
    PersistentState state;
    state.disk = std::move(*disk);
    const auto file = RedexFile::create_persistent(*wire::validate_channel_name("fuzz/seeds"), config,
                                                   std::move(state), nullptr, clock);
    for (const auto& batch : batches) {
      std::vector<wire::SharedBytes> payloads;
      for (const auto p : batch) payloads.push_back(wire::SharedBytes::copy_of(text_bytes(p)));
      if (!file->append_persistent_batch(file->next_seq(), payloads)) fail("append");
      clock.advance(std::chrono::seconds(1));
    }
    if (inline_tail) {
      const std::array<uint8_t, 8> payload = {'i', 'n', 'l', 'i', 'n', 'e', '!', '\n'};
      std::array<uint8_t, kIndexRecordLen> record{};
      encode_index_record(inline_entry(file->next_seq(), payload), record.data());
      std::array<uint8_t, 8> stamp{};
      wire::store_le<uint64_t>(stamp.data(), unix_nanos(clock.wall()));
      std::ofstream(gen + "/idx", std::ios::binary | std::ios::app)
          .write(reinterpret_cast<const char*>(record.data()), record.size());
      std::ofstream(gen + "/ts", std::ios::binary | std::ios::app)
          .write(reinterpret_cast<const char*>(stamp.data()), stamp.size());
    }
  }
  return {file_contents(dir + "/manifest"), file_contents(gen + "/idx"), file_contents(gen + "/dat"),
          file_contents(gen + "/ts")};
}

// The reads target's input: the index's length (u16), the index, then "dat", whose last byte
// also picks the request's budget and class.
Bytes reads_input(const ChannelFiles& f, uint8_t pick) {
  FuzzInputWriter w;
  w.le<uint16_t>(static_cast<uint16_t>(f.idx.size())).raw(f.idx).raw(f.dat).u8(pick);
  return w.bytes();
}

// The recovery target's input: the manifest's, the index's and the timestamps' lengths (u16 each),
// those three files, then "dat".
Bytes recovery_input(const ChannelFiles& f) {
  FuzzInputWriter w;
  w.le<uint16_t>(static_cast<uint16_t>(f.manifest.size()))
      .le<uint16_t>(static_cast<uint16_t>(f.idx.size()))
      .le<uint16_t>(static_cast<uint16_t>(f.ts.size()));
  w.raw(f.manifest).raw(f.idx).raw(f.ts).raw(f.dat);
  return w.bytes();
}

void redex_channels() {
  using namespace redex;
  const ChannelFiles one = channel_files({{"first event"}}, false);
  const ChannelFiles events = channel_files(
      {{"alpha", "bravo"}, {"", "a payload long enough to take several sync budgets of eighty bytes each"},
       {"charlie", "delta", "echo"}},
      true);

  const auto manifest = encode_manifest(1);
  seed("redex_index_record", "manifest", manifest);
  const auto later = encode_manifest(4'000'000'000u);
  Bytes manifest_then_record(later.begin(), later.end());
  manifest_then_record.insert(manifest_then_record.end(), events.idx.end() - 2 * kIndexRecordLen, events.idx.end());
  seed("redex_index_record", "manifest_then_records", manifest_then_record);
  seed("redex_index_record", "records", events.idx);

  // A corrupted payload in the middle: reads skip it, a sync batch stops before it, recovery
  // drops it and rewrites the index.
  ChannelFiles corrupt = events;
  corrupt.dat[corrupt.dat.size() / 2] ^= 0x20;

  seed("redex_reads", "one_event", reads_input(one, 0));
  seed("redex_reads", "events", reads_input(events, 0));
  seed("redex_reads", "small_background_budget", reads_input(events, 5 | kBackgroundClass));
  seed("redex_reads", "corrupt_middle", reads_input(corrupt, 0));

  seed("redex_recovery", "clean", recovery_input(events));
  seed("redex_recovery", "one_event", recovery_input(one));
  ChannelFiles no_manifest = events;
  no_manifest.manifest.clear();
  seed("redex_recovery", "no_manifest", recovery_input(no_manifest));
  // A writer killed in an append: "dat" written, "idx" torn, "ts" short.
  ChannelFiles torn = events;
  torn.dat.insert(torn.dat.end(), {'n', 'e', 'x', 't'});
  torn.idx.resize(torn.idx.size() - 7);
  torn.ts.resize(torn.ts.size() - 11);
  seed("redex_recovery", "torn_append", recovery_input(torn));
  seed("redex_recovery", "corrupt_middle", recovery_input(corrupt));

  // Side files of [100, 103): whole, an earlier build's (records alone), cut short, and empty.
  std::vector<RedexEvent> aside;
  for (uint64_t s = 100; s < 103; ++s) {
    RedexEvent e;
    e.seq = s;
    e.payload = wire::SharedBytes::copy_of(text_bytes(s == 101 ? "" : "set aside"));
    aside.push_back(e);
  }
  const Bytes side = encode_side_file(100, 103, aside);
  const auto side_input = [](std::span<const uint8_t> file) {
    FuzzInputWriter w;
    w.le<uint64_t>(100).u8(2).raw(file);
    return w.bytes();
  };
  seed("redex_side_file", "whole", side_input(side));
  seed("redex_side_file", "legacy", side_input(std::span(side).subspan(kSideHeadLen)));
  seed("redex_side_file", "torn", side_input(std::span(side).first(side.size() - 5)));
  seed("redex_side_file", "empty", side_input({}));
}

// The receive branches of the storage, pluggable, fold and blob-fetch subprotocols: one packet of
// the peer each, with events every check passes and some it skips.
void delivery_branches() {
  const auto replication = [](uint8_t type, size_t size) {
    Bytes e(size, 0);
    e[0] = 0x00;
    e[1] = 0x0E;
    e[2] = type;
    for (size_t i = 3; i < 35; ++i) e[i] = 0xC1;
    return e;
  };
  Bytes request = replication(32, 56);
  request[55] = 2;
  Bytes heartbeat = replication(34, 52);
  heartbeat[43] = 3;
  Bytes response = replication(33, 63);
  response[59] = 1;  // one entry: sequence, length 4, payload
  response.resize(63 + 12 + 4, 0xAB);
  wire::store_le<uint32_t>(response.data() + 63 + 8, 4);
  Bytes refusal = replication(35, 62);
  refusal[43] = 1;
  refusal[60] = 2;
  refusal.push_back('n');
  refusal.push_back('o');
  Bytes checked = replication(36, 72);
  checked[55] = 1;
  checked[56] = 1;  // digest_from 1
  Bytes part = replication(37, 55 + 3);
  wire::store_le<uint32_t>(part.data() + 43, 10);  // total
  wire::store_le<uint32_t>(part.data() + 47, 4);   // offset
  wire::store_le<uint32_t>(part.data() + 51, 3);   // length
  seed("replication_events", "each_type",
       fuzzing::delivery_script({request, heartbeat, response, refusal, checked, part}));
  seed("replication_events", "short_and_unknown", fuzzing::delivery_script({replication(32, 55), Bytes{0, 0x0E}, replication(40, 60)}));

  // The same messages as the store encodes them, for the store's own decoders.
  const wire::ChannelId chan = wire::channel_id_for("fuzz/replicated");
  seed("replication_messages", "heartbeat", redex::encode_heartbeat({chan, 10, 1'700'000'000'000, 0}));
  seed("replication_messages", "request", redex::encode_sync_request({chan, 4, 77, 262'144, 1, true, 2, 0x5EED}));
  seed("replication_messages", "request_plain", redex::encode_sync_request({chan, 4, 77, 262'144, 1, false}));
  {
    const redex::ResponseParts parts({{{4, wire::SharedBytes::copy_of(Bytes(300, 0x5A))}}, chan, 4, 1, 77}, 200);
    seed("replication_messages", "response_part", parts.part(1));
  }
  seed("replication_messages", "response",
       redex::encode_sync_response({{{4, wire::SharedBytes::copy_of(Bytes{1, 2, 3})}, {5, wire::SharedBytes{}}}, chan, 4, 1, 77}));
  seed("replication_messages", "refusal",
       redex::encode_sync_refusal({"event at seq 2 failed its checksum", chan, 2, 0, 77, redex::RefusalReason::Corrupt}));
  seed("replication_messages", "refusal_diverged",
       redex::encode_sync_refusal({"diverged at 3", chan, 4, 3, 77, redex::RefusalReason::Diverged}));

  // A blob-transfer stream: the header, then two chunks, the second packet first.
  {
    Bytes blob(9000);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i);
    const auto hash = wire::blake3(blob);
    const auto chunks = dataforts::transfer_chunks(wire::SharedBytes::copy_of(blob));
    fuzzing::FuzzInputWriter w;
    w.raw(hash);
    w.le<uint16_t>(2).u8(1).piece(chunks[1].span());
    w.le<uint16_t>(0).u8(1).piece(dataforts::TransferHeader::found(blob.size()).encode());
    w.le<uint16_t>(1).u8(1).piece(chunks[0].span());
    seed("blob_transfer_stream", "found_reordered", w.bytes());
    fuzzing::FuzzInputWriter nf;
    nf.raw(hash);
    nf.le<uint16_t>(0).u8(1).piece(dataforts::TransferHeader::not_found().encode());
    seed("blob_transfer_stream", "not_found", nf.bytes());
  }

  seed("pluggable_events", "two", fuzzing::delivery_script({Bytes{1, 2, 3}, Bytes{}}));
  seed("fold_record_events", "kinds", fuzzing::delivery_script({Bytes{0x01, 0xAA}, Bytes{0x83, 0x00, 0xBB}, Bytes{0x06, 0xCC}}));

  Bytes fetch{0};
  for (uint8_t i = 0; i < 32; ++i) fetch.push_back(static_cast<uint8_t>(0x10 + i));
  Bytes fetch_extra = fetch;
  fetch_extra.insert(fetch_extra.end(), 5, 0xFF);
  Bytes blob = FuzzInputWriter().le<uint64_t>(0x1100).bytes();
  const Bytes script = fuzzing::delivery_script({fetch, fetch_extra, fetch, Bytes{1, 0x10}});
  blob.insert(blob.end(), script.begin(), script.end());
  seed("blob_fetch_events", "requests", blob);
}

// Event data (fuzz/event_data_delivery.cpp): a route byte, then events, each a kind byte and either
// a piece (kind 0) or the fields of a record the target signs (kinds 1-5).
void event_data() {
  using subnet::SubnetAuthMessage;
  constexpr uint8_t kControl = 0x00, kSink = 0x01, kOther = 0x03;
  constexpr uint8_t kSubscribed = 0x00, kNoChannel = 0x08;

  std::vector<Bytes> signed_records;
  for (const SubnetAuthMessage& m : test_authority_records()) signed_records.push_back(encode_subnet_auth_message(m));
  FuzzInputWriter raw;
  raw.u8(kControl | kNoChannel);
  for (const Bytes& r : signed_records) raw.u8(0).piece(r);
  seed("event_data_delivery", "control_signed_records", raw.bytes());
  FuzzInputWriter raw_subscribed;
  raw_subscribed.u8(kControl | kSubscribed);
  for (const Bytes& r : signed_records) raw_subscribed.u8(0).piece(r);
  seed("event_data_delivery", "control_records_to_subscribers", raw_subscribed.bytes());

  // Records the target builds and signs: flags, subnet pick and value, not_before back, not_after
  // ahead, then the kind's own fields.
  const auto fields = [](FuzzInputWriter& w, uint8_t kind, uint8_t flags) -> FuzzInputWriter& {
    w.u8(kind).u8(flags).u8(1).le<uint32_t>(0).le<uint16_t>(60).le<uint32_t>(3600);
    return w;
  };
  FuzzInputWriter built;
  built.u8(kControl | kNoChannel);
  fields(built, 1, 0).raw(Bytes(16, 0xD2));
  fields(built, 2, 0).raw(Bytes(16, 0xA2));
  fields(built, 3, 0).u8(2).le<uint64_t>(4).le<uint64_t>(5).le<uint64_t>(6);
  fields(built, 4, 0).u8(1).u8(2);
  fields(built, 4, 0).u8(2).u8(4);  // rises again
  fields(built, 5, 0).u8(7).u8(1).u8(3);
  fields(built, 4, 1).u8(1).u8(5);  // the other authority's floor
  fields(built, 2, 0x08).raw(Bytes(16, 0xA3));  // a stranger's signature
  fields(built, 1, 0x20).raw(Bytes(16, 0xD3));  // a broken signature
  seed("event_data_delivery", "control_built_records", built.bytes());

  Bytes addressed(32, 0);
  addressed[0] = 16;
  wire::store_le<uint64_t>(addressed.data() + 24, 10);
  Bytes twice = addressed;
  wire::store_le<uint64_t>(twice.data() + 24, 11);
  Bytes nobody(28, 0);
  nobody[0] = 20;
  FuzzInputWriter subscribers;
  subscribers.u8(kOther | kSubscribed);
  for (const Bytes& ev : {Bytes{1, 2, 3}, addressed, twice, nobody}) subscribers.u8(0).piece(ev);
  seed("event_data_delivery", "subscribers", subscribers.bytes());
  FuzzInputWriter sink;
  sink.u8(kSink | kNoChannel).u8(0).piece(Bytes{4, 5}).u8(0).piece(Bytes{});
  seed("event_data_delivery", "stream_sink", sink.bytes());
  FuzzInputWriter shard;
  shard.u8(kOther | kNoChannel).u8(0).piece(Bytes{6}).u8(0).piece(Bytes{7, 8});
  seed("event_data_delivery", "shard_queue", shard.bytes());
}

// Migration deliveries (fuzz/migration_delivery.cpp): a setup byte, then steps.
void migration_delivery() {
  using lifecycle::MigrationMessage;
  using M = MigrationMessage;
  constexpr uint8_t kSealed = 1, kFactory = 2, kRecord = 4;
  const auto kb = [](uint8_t n) { return static_cast<uint8_t>(n << 3); };
  constexpr uint8_t kStart = 0, kPatched = 2, kTime = 3;
  const auto to = [](uint8_t node) { return static_cast<uint8_t>(node << 2); };
  const auto from = [](uint8_t sender) { return static_cast<uint8_t>(sender << 4); };
  constexpr uint8_t kSourceNode = 0, kOrchestratorNode = 1, kTargetNode = 2, kStrangerSender = 3;
  const auto encoded = [](M::Body body) { return M{std::move(body)}.encode().value(); };

  seed("migration_delivery", "sealed_20kb", FuzzInputWriter().u8(kSealed | kFactory | kRecord | kb(20)).u8(kStart).bytes());
  seed("migration_delivery", "fallback_1kb", FuzzInputWriter().u8(kFactory | kRecord | kb(1)).u8(kStart).bytes());
  seed("migration_delivery", "no_factory", FuzzInputWriter().u8(kRecord | kb(3)).u8(kStart).bytes());
  seed("migration_delivery", "stateless", FuzzInputWriter().u8(kFactory | kRecord).u8(kStart).bytes());

  // Strangers first (origins patched to the daemon's), then the real migration.
  FuzzInputWriter strangers;
  strangers.u8(kFactory | kRecord | kb(2));
  strangers.u8(kPatched | to(kTargetNode) | from(kStrangerSender)).piece(encoded(M::SnapshotReady{0, 12, 0, 1, Bytes(40, 0x5A)}));
  strangers.u8(kPatched | to(kSourceNode) | from(kStrangerSender)).piece(encoded(M::CutoverNotify{0, 3}));
  strangers.u8(kPatched | to(kSourceNode) | from(kStrangerSender)).piece(encoded(M::TakeSnapshot{0, 9}));
  strangers.u8(kPatched | to(kOrchestratorNode) | from(kStrangerSender)).piece(encoded(M::RestoreComplete{0, 12}));
  strangers.u8(kPatched | to(kTargetNode) | from(kStrangerSender)).piece(encoded(M::ActivateTarget{0}));
  strangers.u8(kTime).le<uint16_t>(400);
  strangers.u8(kStart);
  strangers.u8(kPatched | to(kTargetNode) | from(kStrangerSender)).piece(encoded(M::MigrationFailed{
      0, lifecycle::MigrationFailureReason::of(lifecycle::MigrationFailureReason::Code::NoFactory)}));
  seed("migration_delivery", "strangers_then_migration", strangers.bytes());

  // The orchestrator's steps taken by hand from the nodes the record names.
  FuzzInputWriter by_hand;
  by_hand.u8(kFactory | kRecord | kb(1));
  by_hand.u8(kPatched | to(kOrchestratorNode) | from(kSourceNode)).piece(encoded(M::SnapshotReady{0, 12, 0, 2, Bytes(40, 0x5A)}));
  by_hand.u8(kPatched | to(kOrchestratorNode) | from(kTargetNode)).piece(encoded(M::RestoreComplete{0, 12}));
  by_hand.u8(kPatched | to(kOrchestratorNode) | from(kTargetNode)).piece(encoded(M::ReplayComplete{0, 12, {}}));
  by_hand.u8(kPatched | to(kOrchestratorNode) | from(kSourceNode)).piece(encoded(M::CleanupComplete{0}));
  by_hand.u8(kPatched | to(kOrchestratorNode) | from(kTargetNode)).piece(encoded(M::ActivateAck{0, 12}));
  by_hand.u8(kPatched | to(kSourceNode) | from(kOrchestratorNode)).piece(encoded(M::TakeSnapshot{0, 3}));
  by_hand.u8(kPatched | to(kSourceNode) | from(kOrchestratorNode)).piece(encoded(M::CutoverNotify{0, 3}));
  seed("migration_delivery", "steps_by_hand", by_hand.bytes());
}

// ---- sensing ---------------------------------------------------------------------------------

void sensing_records() {
  using namespace qel::sensing;
  const SensingInterest interest{
      .name = "temperature",
      .constraints = {{{"room", "a"}, {"unit", "c"}}},
      .duration_a = wire::Duration::from_secs(1),
      .target = SensingTarget::for_node(0x42),
      .count = CountPolicy::clamp(2),
      .owner_root = Key32{7},
  };
  const auto d30 = wire::Duration::from_secs(30);
  seed("sensing_message", "kind1", *interest_message(interest, 0x42, wire::Duration::from_secs(2), d30).encode());
  OwnerCertBytes cert{};
  cert.fill(0x5A);
  seed("sensing_message", "kind4", *org_interest_message(interest, 0x42, wire::Duration::from_secs(2), d30, cert).encode());
  SensingInterest tagged = interest;
  tagged.target = SensingTarget::for_tags({{"zone", "1"}, {"floor", "2"}});
  tagged.duration_b = wire::Duration::zero();
  SensingMessage relayed = interest_message(tagged, 9, wire::Duration(1, 500'000'000), d30);
  relayed.kind = 0;
  seed("sensing_message", "kind0_tags", *relayed.encode());
  relayed.kind = 3;
  relayed.owner_cert = cert;
  relayed.target = SensingTarget::for_nodes({3, 5, 3});
  seed("sensing_message", "kind3_nodes", *relayed.encode());
  SensingMessage notice;
  notice.kind = 2;
  notice.interest_key = sensing_interest_key(interest);
  notice.notice_node = 300;
  seed("sensing_message", "kind2", *notice.encode());

  const auto keys = identity::EntityKeypair::from_signing_key(
      wire::Ed25519SigningKey::from_seed(std::array<uint8_t, 32>{0x11}));
  UnsignedDelivery reading;
  reading.interest_key = sensing_interest_key(interest);
  reading.node = keys.node_id();
  reading.epoch = 3;
  reading.name = interest.name;
  reading.revision = 12;
  reading.kind = DeliveryKind{DeliveryKind::kReading, 0};
  reading.reading = wire::Duration(0, 1'500'000);
  reading.seq = 41;
  reading.interval = wire::Duration::from_secs(1);
  reading.owner_root = interest.owner_root;
  seed("sensing_delivery", "reading", *sensing_record_encode(*sign_sensing_attestation(keys, reading)));
  UnsignedDelivery detail = reading;
  detail.status = 1;
  detail.kind = DeliveryKind{DeliveryKind::kDetail, 0x1234};
  detail.reading.reset();
  seed("sensing_delivery", "detail", *sensing_record_encode(*sign_sensing_attestation(keys, detail)));
  UnsignedDelivery registration = detail;
  registration.status = 2;
  registration.kind = DeliveryKind{DeliveryKind::kRegistration, 0};
  seed("sensing_delivery", "registration", *sensing_record_encode(*sign_sensing_attestation(keys, registration)));

  // The dispatcher branch's scripts (fuzz/sensing_interests.cpp): op byte (bits 0-1 what, bit 2
  // the unbound sender, bit 3 kind 0 for what 3, bits 4-7 the clock's step), then a piece.
  const auto script = [](std::initializer_list<std::pair<uint8_t, std::vector<uint8_t>>> steps) {
    FuzzInputWriter w;
    for (const auto& [op, piece] : steps) w.u8(op).piece(piece);
    return w.bytes();
  };
  seed("sensing_interests", "subscribe_then_withdraw", script({{0x01, {}}, {0x0A, {}}}));
  seed("sensing_interests", "kind4", script({{0x03, {}}}));
  seed("sensing_interests", "kind4_renewed_and_withdrawn", script({{0x03, {}}, {0x53, {}}, {0x02, {}}, {0x13, {}}}));
  seed("sensing_interests", "kind4_refused", script({{0x03, {1}}, {0x03, {2}}, {0x03, {3}}, {0x03, {7, 0x01, 0}}}));
  seed("sensing_interests", "stranger", script({{0x05, {}}}));
  seed("sensing_interests", "mutated", script({{0x01, {10, 0x01}}, {0x09, {3, 0x80}}}));
  seed("sensing_interests", "relayed", script({{0x0B, {}}, {0x3B, {}}, {0x0B, {5, 1}}}));

  // The 0x0C03 branch's scripts (fuzz/sensing_delivery_branch.cpp): op byte (bits 0-1 what, bit 2
  // the stranger, bit 3 unpaced, bit 4 another stream, bit 5 the tick, bits 6-7 the clock's step),
  // then a piece.
  seed("sensing_delivery_branch", "readings_and_ticks", script({{0x01, {}}, {0x61, {}}, {0xE9, {}}, {0xE1, {}}}));
  seed("sensing_delivery_branch", "registration_then_new_epoch", script({{0x01, {}}, {0x02, {}}, {0x23, {}}}));
  seed("sensing_delivery_branch", "stranger_and_other_stream", script({{0x05, {}}, {0x11, {}}, {0x01, {}}}));
  seed("sensing_delivery_branch", "mutated", script({{0x01, {10, 0x01}}, {0x02, {40, 0x80}}, {0xE1, {}}}));
  seed("sensing_delivery_branch", "raw", script({{0x00, {0x20, 0x01, 0x02}}, {0x20, {}}}));
}

}  // namespace

// The address-exchange target: (u8 op, [u8 target], u8 count, pieces) repeated; op bit 0 picks
// 0x0D01, bits 1-2 the sender (sessions 0x2000 .. 0x2002), bit 3 a pending probe, bit 4 a pending
// traversal request.
void address_exchange() {
  using namespace qel::mesh;
  const auto span_of = [](const wire::SharedBytes& b) { return Bytes(b.span().begin(), b.span().end()); };
  const wire::SocketAddr local = wire::SocketAddr::v4({127, 0, 0, 1}, 9);
  FuzzInputWriter probe;
  probe.u8(0).u8(1).piece(Bytes{});
  seed("address_exchange", "probe", probe.bytes());
  FuzzInputWriter reply;
  reply.u8(8 | (1 << 1)).u8(2).piece(span_of(encode_observed_address(local))).piece(Bytes{0x05, 0x01});
  seed("address_exchange", "reply", reply.bytes());
  FuzzInputWriter request;
  request.u8(1).u8(1).piece(span_of(encode_traversal_message(PunchRequest{0x2001, 7, local})));
  request.u8(1 | (3 << 1)).u8(1).piece(span_of(encode_traversal_message(PunchRequest{0x2001, 8, local})));
  seed("address_exchange", "request", request.bytes());
  FuzzInputWriter introduced;
  introduced.u8(1 | 16 | (2 << 1)).u8(0).u8(1).piece(span_of(encode_traversal_message(Introduction{0x2000, local, 0})));
  introduced.u8(1 | (2 << 1)).u8(1).piece(span_of(encode_traversal_message(PunchConfirmation{0x2000, 0x1000, 0})));
  seed("address_exchange", "introduced", introduced.bytes());
  FuzzInputWriter mixed;
  mixed.u8(1 | (1 << 5)).u8(3)
      .piece(span_of(encode_traversal_message(Introduction{0x2001, local, 0})))
      .piece(span_of(encode_traversal_message(PunchConfirmation{0x2000, 0x2001, 0})))
      .piece(span_of(encode_traversal_message(PunchRefusal{0x2001, 1, RefusalReason::OverRate})));
  mixed.u8(1 | 16).u8(1).u8(1).piece(span_of(encode_traversal_message(PunchRefusal{0x2001, 1, RefusalReason::Unknown})));
  mixed.u8(1).u8(2).piece(Bytes{9, 1, 2}).piece(Bytes{2, 0, 0});
  seed("address_exchange", "mixed", mixed.bytes());
  // This node as the introducer: session 0 asks to reach session 1 (introduced), session 2 (which
  // announced no address), session 1 from another host, and itself; then the same requests again
  // until the rate limit refuses them.
  FuzzInputWriter introducer;
  const wire::SocketAddr elsewhere = wire::SocketAddr::v4({127, 0, 0, 9}, 9);
  introducer.u8(1).u8(3)
      .piece(span_of(encode_traversal_message(PunchRequest{0x2001, 1, local})))
      .piece(span_of(encode_traversal_message(PunchRequest{0x2002, 2, local})))
      .piece(span_of(encode_traversal_message(PunchRequest{0x2001, 3, elsewhere})));
  introducer.u8(1 | (1 << 1)).u8(2)
      .piece(span_of(encode_traversal_message(PunchRequest{0x2000, 4, local})))
      .piece(span_of(encode_traversal_message(PunchRequest{0x2001, 5, local})));
  for (uint32_t id = 6; id < 12; ++id) {
    introducer.u8(1).u8(1).piece(span_of(encode_traversal_message(PunchRequest{0x2001, id, local})));
  }
  seed("address_exchange", "introducer", introducer.bytes());
}


// ---- console ---------------------------------------------------------------------------------

// The console's parsers (fuzz/console_parsers.cpp): op byte (bit 0 a daemon name with id op >> 1,
// else a typed duration), then a piece.
void console_parsers() {
  const auto steps = [](std::initializer_list<std::pair<uint8_t, std::string_view>> list) {
    FuzzInputWriter w;
    for (const auto& [op, text] : list) w.u8(op).piece(text_bytes(text));
    return w.bytes();
  };
  seed("console_parsers", "durations",
       steps({{0, "90m"}, {0, "1h30m10s"}, {0, " 45 "}, {0, "2H5S"}, {0, "18446744073709551615"},
              {0, "18446744073709551616"}, {0, "5s7"}, {0, "10m5m"}, {0, "\u3000""30s\u00a0"}, {0, "1d"}, {0, ""}}));
  seed("console_parsers", "daemon_groups",
       steps({{1 | (1 << 1), "ingest#replica"}, {1 | (2 << 1), "ingest#replica"}, {1 | (3 << 1), "cache#standby"},
              {1 | (4 << 1), "cache#standby"}, {1 | (5 << 1), "etl#fork@+0042"}, {1 | (6 << 1), "etl#fork@42"},
              {1 | (7 << 1), "etl#fork@18446744073709551616"}, {1 | (8 << 1), "plain"}, {1 | (9 << 1), "a#b#replica"},
              {1 | (10 << 1), "#replica"}, {1 | (11 << 1), "x#fork@"}, {1 | (12 << 1), "x#fork@-1"}}));
}

// ---- migration glue ---------------------------------------------------------------------------

// The node's 0x0500 glue (fuzz/migration_glue.cpp): op byte (bit 0 handler, bits 1-2 sender, bits
// 3-4 mode, bits 5-7 count - 1), pieces, and the handler's answers read as it is called.
void migration_glue() {
  using lifecycle::MigrationMessage;
  using M = MigrationMessage;
  const auto encoded = [](M::Body body) { return M{std::move(body)}.encode().value(); };
  constexpr uint8_t kHandler = 1;
  const auto sender = [](uint8_t s) { return static_cast<uint8_t>(s << 1); };
  const auto mode = [](uint8_t m) { return static_cast<uint8_t>(m << 3); };
  const auto count = [](uint8_t n) { return static_cast<uint8_t>((n - 1) << 5); };
  // Without a handler: snapshot requests and ready messages from peer 1 are refused, others not.
  FuzzInputWriter unsupported;
  unsupported.u8(sender(1) | count(4))
      .piece(encoded(M::TakeSnapshot{0x77, 0x22}))
      .piece(encoded(M::SnapshotReady{0x78, 12, 0, 1, Bytes(16, 0x5A)}))
      .piece(encoded(M::CutoverNotify{0x79, 3}))
      .piece(Bytes{0, 1, 2});
  unsupported.u8(sender(2)).piece(encoded(M::TakeSnapshot{0x7A, 0x22}));
  unsupported.u8(sender(3)).piece(encoded(M::TakeSnapshot{0x7B, 0x22}));
  seed("migration_glue", "unsupported", unsupported.bytes());
  // With the handler: answers for this node re-enter, for peers they go out in one batch each.
  FuzzInputWriter answered;
  answered.u8(kHandler | sender(1)).piece(encoded(M::TakeSnapshot{0x77, 0x22}));
  answered.u8(4).u8(1).u8(1).u8(0).u8(3);  // two to peer 1, one to this node, one to node 3
  answered.u8(2).u8(1).u8(2);              // the re-entered one: to peer 1 and to blocked peer 2
  answered.u8(kHandler | sender(1)).piece(Bytes{9});
  answered.u8(0x80);  // an error
  seed("migration_glue", "answered", answered.bytes());
  // A handler that keeps answering itself: the re-entry limit ends the event.
  FuzzInputWriter looping;
  looping.u8(kHandler | sender(1)).piece(Bytes{1});
  for (int i = 0; i < 40; ++i) looping.u8(2).u8(0).u8(1);
  seed("migration_glue", "reentry_limit", looping.bytes());
  // Messages this node starts: one to peer 1, one to itself, then a list.
  FuzzInputWriter originated;
  originated.u8(kHandler | mode(2)).piece(Bytes{1, 0xAA});
  originated.u8(kHandler | mode(2)).piece(Bytes{0, 0xBB});
  originated.u8(1).u8(1);
  originated.u8(kHandler | mode(3) | count(4)).piece(Bytes{1, 1}).piece(Bytes{0, 2}).piece(Bytes{2, 3}).piece(Bytes{1, 4});
  originated.u8(1).u8(1);
  originated.u8(mode(3) | count(2)).piece(Bytes{0, 5}).piece(Bytes{1, 6});
  seed("migration_glue", "originated", originated.bytes());
}

// ---- blob storage and transfer ----------------------------------------------------------------

// The node side of blobs (fuzz/blob_service.cpp): op byte (bits 0-2 the step), then its fields.
void blob_service() {
  const Bytes blob(20'000, 0x5B);
  const Bytes small = text_bytes("a small blob");
  FuzzInputWriter stored;
  stored.u8(0).piece(blob).u8(0).piece(small).u8(2).u8(0x80).u8(2).u8(0x81).u8(2).u8(7);
  stored.u8(4).u8(0x80).u8(4).u8(9);
  stored.u8(3).u8(0).piece(text_bytes("")).u8(3).u8(1).piece(text_bytes("A")).u8(3 | 8).u8(1).piece(Bytes{});
  const std::string prefix = wire::hex_encode(wire::blake3(blob)).substr(0, 5);
  stored.u8(3).u8(0).piece(text_bytes(prefix)).u8(3).u8(0).piece(text_bytes("xyz"));
  seed("blob_service", "put_read_list", stored.bytes());

  // A planted channel directory whose event does not hash to its name, and one that does.
  FuzzInputWriter planted;
  planted.u8(1).u8(3).piece(Bytes{}).piece(Bytes{}).piece(Bytes{}).piece(Bytes{});
  planted.u8(1).u8(4).piece(text_bytes("not a manifest")).piece(Bytes(32, 1)).piece(Bytes(8, 0)).piece(Bytes(64, 2));
  planted.u8(0).piece(Bytes{3}).u8(2).u8(3);
  seed("blob_service", "planted", planted.bytes());

  // Transfers: one completed with a put blob's answer, one failed, one from the wrong peer, one
  // with a bad header.
  FuzzInputWriter transfers;
  transfers.u8(0).piece(blob);
  transfers.u8(5).u8(1).u8(10).u8(0x80);
  transfers.u8(6).u8(2).u8(10).u8(0).u8(1).piece(Bytes{0});
  transfers.u8(6 | 8).u8(1).u8(10).u8(0).u8(0);
  transfers.u8(5).u8(1).u8(11).u8(0x80).u8(7).u8(1).u8(11).piece(text_bytes("holder reset stream"));
  transfers.u8(5).u8(2).u8(12).u8(5).u8(6).u8(2).u8(12).u8(0).u8(1).piece(Bytes{0xFF, 0xFF});
  transfers.u8(5).u8(3).u8(13).u8(0x80).u8(6).u8(3).u8(13).u8(1).u8(2)
      .piece(dataforts::TransferHeader::found(4).encode()).piece(Bytes{1, 2, 3, 4});
  seed("blob_service", "transfers", transfers.bytes());
}

// The holder side of blob transfer (fuzz/blob_serve.cpp): steps of an op byte (bits 0-1 the sender:
// peer 1, peer 2, node 3 without a session, 0; bits 2-3 the stream; bits 4-5 the event count - 1;
// bit 6 the sender acknowledges, or from a sender without a session the answer streams of the peer
// bit 2 names are replaced; bit 7 the drain limit passes), then per event a kind byte (0-4 a held
// blob, 5 a channel that does not read back, 6 an unheld hash and its byte, 7 a raw piece; bit 3
// trailing bytes after a request).
void blob_serve() {
  enum : uint8_t { kPeer1 = 0, kPeer2 = 1, kNoSession = 2, kZero = 3, kAck = 0x40, kLimit = 0x80 };
  const auto op = [](uint8_t sender, uint8_t stream, uint8_t events, uint8_t flags = 0) {
    return static_cast<uint8_t>(sender | stream << 2 | (events - 1) << 4 | flags);
  };
  FuzzInputWriter kinds;  // every kind of answer, each on a stream of its own
  kinds.u8(op(kPeer1, 0, 1)).u8(3);
  kinds.u8(op(kPeer1, 1, 1)).u8(0);
  kinds.u8(op(kPeer2, 0, 1)).u8(6).u8(0x41);
  kinds.u8(op(kPeer2, 1, 1)).u8(5);
  kinds.u8(op(kPeer2, 2, 1, kLimit)).u8(5 | 0x10);
  kinds.u8(op(kPeer1, 2, 1)).u8(4 | 8).piece(text_bytes("after the hash"));
  seed("blob_serve", "kinds", kinds.bytes());

  FuzzInputWriter repeated;  // one delivery asking three times, asked again while answering, acknowledged
  repeated.u8(op(kPeer1, 0, 3)).u8(4).u8(1).u8(4);
  repeated.u8(op(kPeer1, 0, 1)).u8(2);
  repeated.u8(op(kPeer1, 1, 2, kAck)).u8(6).u8(7).u8(2);
  repeated.u8(op(kPeer1, 0, 1)).u8(1);
  repeated.u8(op(kPeer2, 0, 1, kLimit)).u8(3);
  repeated.u8(op(kPeer2, 0, 1)).u8(3);
  seed("blob_serve", "repeated", repeated.bytes());

  FuzzInputWriter bounds;  // strangers, then more holders than the bounds allow
  bounds.u8(op(kNoSession, 0, 2)).u8(1).u8(4);
  bounds.u8(op(kZero, 1, 1)).u8(3);
  for (uint8_t stream = 0; stream < 4; ++stream) bounds.u8(op(kPeer1, stream, 2)).u8(stream).u8(4);
  bounds.u8(op(kPeer2, 0, 4)).u8(4).u8(3).u8(2).u8(1);
  bounds.u8(op(kPeer2, 1, 1)).u8(0);
  seed("blob_serve", "bounds", bounds.bytes());

  Bytes request{0};  // a variant-0 request for a hash nothing holds
  for (uint8_t i = 0; i < 32; ++i) request.push_back(static_cast<uint8_t>(0xA0 + i));
  Bytes other_variant = request;
  other_variant[0] = 1;
  FuzzInputWriter raw;  // events as given: a request, a short one, another variant, nothing
  raw.u8(op(kPeer2, 3, 4)).u8(7).piece(Bytes(request.begin(), request.begin() + 20)).u8(7).piece(other_variant)
      .u8(7).piece(Bytes{}).u8(7).piece(request);
  raw.u8(op(kPeer1, 3, 1, kAck)).u8(7).piece(request);
  seed("blob_serve", "raw", raw.bytes());

  FuzzInputWriter replaced;  // peer 1's answer streams replaced under its holders, then asked again
  replaced.u8(op(kPeer1, 0, 1)).u8(4).u8(op(kPeer1, 1, 1)).u8(6).u8(3).u8(op(kPeer2, 2, 1)).u8(1);
  replaced.u8(op(kNoSession, 0, 1, kAck)).u8(2);
  replaced.u8(op(kPeer1, 0, 1)).u8(4).u8(op(kZero, 1, 1, kAck)).u8(0);
  seed("blob_serve", "replaced", replaced.bytes());
}


// ---- replication service ----------------------------------------------------------------------

// The replication service target (fuzz/replication_service.cpp): op byte (bit 0 the followed
// channel, bits 1-2 the sender: peer 1, peer 2, node 3, 0; bit 3 the channel id patched in; bit 4
// an answer to a request of the channel's own; bit 5 a small bucket for the led channel), then the
// event.
void replication_service() {
  using namespace redex;
  const wire::ChannelId led = wire::channel_id_for("fuzz/led");
  const wire::ChannelId followed = wire::channel_id_for("fuzz/followed");
  const auto steps = [](std::initializer_list<std::pair<uint8_t, Bytes>> list) {
    FuzzInputWriter w;
    for (const auto& [op, event] : list) w.u8(op).piece(event);
    return w.bytes();
  };
  constexpr uint8_t kFollowed = 1, kAsked = 16;
  const auto from = [](uint8_t s) { return static_cast<uint8_t>(s << 1); };
  seed("replication_service", "serve_requests",
       steps({{0, encode_sync_request({led, 0, 1, 0, 0})},
              {0, encode_sync_request({led, 10, 2, 64, 1})},
              {from(1), encode_sync_request({led, 39, 3, 0, 2})},
              {0, encode_sync_request({led, 40, 4, 0, 0})},
              {0, encode_sync_request({led, 1'000, 5, 0, 0})},
              {from(2), encode_sync_request({led, 0, 6, 0, 0})},
              {kFollowed, encode_sync_request({followed, 0, 7, 0, 0})}}));
  const auto payload = [](std::string_view text) { return wire::SharedBytes::copy_of(text_bytes(text)); };
  SyncResponse first{{{0, payload("zero")}, {1, payload("one")}, {2, payload("")}}, followed, 0, 0, 9};
  SyncResponse gap{{{5, payload("five")}, {6, payload("six")}}, followed, 5, 3, 10};
  SyncResponse next{{{3, payload("three")}}, followed, 3, 0, 11};
  seed("replication_service", "apply_responses",
       steps({{kFollowed | kAsked, encode_sync_response(first)},
              {kFollowed | kAsked, encode_sync_response(first)},
              {kFollowed | kAsked | from(1), encode_sync_response(next)},
              {kFollowed | kAsked, encode_sync_response(next)},
              {kFollowed | kAsked, encode_sync_response(gap)},
              {kFollowed, encode_sync_response(SyncResponse{{}, followed, 7, 0, 12})}}));
  seed("replication_service", "refusals_and_heartbeats",
       steps({{kFollowed | kAsked, encode_sync_refusal({"not the leader", followed, 0, 0, 13, RefusalReason::NotLeader})},
              {kFollowed | kAsked, encode_sync_refusal({"out of range", followed, 0, 4, 14, RefusalReason::OutOfRange})},
              {kFollowed | kAsked, encode_sync_refusal({"busy", followed, 0, 0, 15, RefusalReason::Throttled})},
              {kFollowed | kAsked, encode_sync_refusal({"corrupt", followed, 2, 0, 16, RefusalReason::Corrupt})},
              {kFollowed, encode_heartbeat({followed, 50, 0, 0})},
              {from(1), encode_heartbeat({led, 80, 0, 0})},
              {kFollowed | from(1), encode_heartbeat({followed, 3, 0, 1})},
              {0, encode_heartbeat({led, 10, 0, 1})}}));
  // A small bucket: the whole file empties it, then each class asks again (a normal and a
  // background request are refused as throttled, a priority one is served on debt).
  constexpr uint8_t kSmallBucket = 32;
  seed("replication_service", "throttled",
       steps({{kSmallBucket, encode_sync_request({led, 0, 19, 0, 0})},
              {0, encode_sync_request({led, 0, 20, 512, 0})},
              {from(1), encode_sync_request({led, 30, 21, 0, 1})},
              {0, encode_sync_request({led, 39, 22, 0, 2})},
              {kSmallBucket, encode_sync_request({led, 38, 23, 100, 0})},
              {0, encode_sync_request({led, 20, 24, 0, 0})}}));
  seed("replication_service", "patched_channel",
       steps({{8, encode_sync_request({followed, 0, 17, 0, 0})},
              {kFollowed | 8, encode_sync_response(SyncResponse{{{0, payload("p")}}, led, 0, 0, 18})}}));
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  g_out = argv[1];
  ack_ranges();
  stream_control();
  channel_name();
  key_decoder();
  bookmark_file();
  membership();
  record_reader();
  route();
  adjacency_reports();
  complete_handshake();
  packet_open();
  packet_dispatch();
  noise();
  identity_files();
  scoped_announcement();
  permission_token();
  org_capability_event();
  subnets();
  fold_dispatch();
  socket_addr();
  capability_tags();
  capability_sets();
  capability_announcements();
  grivix_commands();
  daemon_migration();
  redex_channels();
  delivery_branches();
  event_data();
  migration_delivery();
  sensing_records();
  address_exchange();
  console_parsers();
  migration_glue();
  blob_service();
  blob_serve();
  replication_service();
  std::printf("wrote %d seeds under %s\n", g_written, argv[1]);
  return 0;
}
