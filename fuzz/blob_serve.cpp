// The holder side of blob transfer: fetch requests (subprotocol 0x1100) from peers go through the
// node's blob-fetch branch (`serve_blob_fetch_requests`) into the real blob-transfer service of a
// node made with `MeshNode::create` (not started: no loop runs, nothing reads its socket), which
// answers them from a blob store over an in-memory file tree. The node holds a few blobs (from
// empty to three chunks), and two blob channels that do not read back (one whose event hashes to
// something else, one empty), which it answers as not found. Two peers
// have sessions (pointing at the node's own socket), a third node has none. Holder tasks are
// bounded at 3 per peer and 5 in all.
//
// Each step's delivery runs while the runtime's one worker is held, so every slot is taken before
// any holder runs; then the runtime settles: the holders send their answers into the router's
// queues (which no router task empties here) and park in their drain. The target takes every
// datagram out of the queues and opens it with the receiving end of its session.
//
// Input, up to 8 steps, each:
//   u8 op    bits 0-1: the sender (peer 1, peer 2, node 3 without a session, 0); bits 2-3: the
//            stream (one of four ids); bits 4-5: the event count - 1; bit 6: the sender
//            acknowledges every packet of its open answers, then the drain's poll interval
//            passes; from a sender without a session, bit 6 instead replaces the open answer
//            streams to the peer that bit 2 names (a new generation of each id), then the poll
//            interval passes; bit 7: the drain limit passes
//   events   each a u8 kind, bits 0-2: 0-4 a held blob, 5 a channel that does not read back (bit
//            4: the empty one), 6 an unheld hash (a u8 follows: the hash of that byte), 7 a raw piece (not always a
//            request); with bit 3 a piece follows a request, bytes after the hash
// At the end the drain limit passes; every holder ends.
//
// Checked: nothing crashes or hangs; a delivery takes exactly the slots the bounds allow (none for
// node 0, which starts nothing) and counts the rest as dropped; once the runtime settles, the
// holders still running are exactly the answers still draining, and at the end every slot has come
// back and every answer's stream is closed; an answer whose stream was replaced ends and leaves
// the new stream alone. What left for a requester: on a (requester, stream)
// with no answer running, the answer to the delivery's first request that took a slot, and only
// to a requester with a session: for a held blob its found header and chunks, for anything else the
// not-found header, as reliable packets of that stream numbered from 0, each opened by the
// requester's end of the session; a repeated request on a stream still being answered, or one in
// the same delivery, sends nothing. An unheld hash creates no blob channel, nor a directory.

#include "fuzz/support/fuzz_input.hpp"
#include "fuzz/support/memory_storage_env.hpp"
#include "fuzz/support/session_fixture.hpp"
#include "fuzz/support/worker_settle.hpp"
#include "src/adapter/qel/dataforts/blob/blob_transfer_service.hpp"
#include "src/adapter/qel/dataforts/blob/mesh_blob_adapter.hpp"
#include "src/adapter/qel/dataforts/blob/transfer_assembly.hpp"
#include "src/adapter/qel/dataforts/blob/transfer_header.hpp"
#include "src/adapter/qel/mesh/delivery/blob_fetch.hpp"
#include "src/adapter/qel/mesh/delivery/blob_holders.hpp"
#include "src/adapter/qel/mesh/delivery/delivery_refs.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/redex/redex.hpp"
#include "src/adapter/qel/router.hpp"
#include "src/runtime/runtime.hpp"
#include "tests/support/test_keys.hpp"
#include "wire/src/codec/fixed.hpp"
#include "wire/src/crypto/blake3.hpp"
#include "wire/src/hex.hpp"
#include "wire/src/packet.hpp"
#include "wire/src/packet_receive.hpp"
#include "wire/src/peer_session.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel;
using namespace qel::dataforts;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kPeerOne = 0x7A01;
constexpr uint64_t kPeerTwo = 0x7A02;
constexpr uint64_t kNoSession = 0x7A03;
constexpr uint64_t kSenders[] = {kPeerOne, kPeerTwo, kNoSession, 0};
constexpr uint64_t kSessionIds[] = {0x5E5A01, 0x5E5A02};
constexpr uint64_t kStreams[] = {(uint64_t{1} << 61) | 0x11, (uint64_t{1} << 61) | 0x22, (uint64_t{1} << 61) | 0x33,
                                 (uint64_t{1} << 61) | 0x44};
constexpr size_t kPerPeer = 3;
constexpr size_t kPerNode = 5;
constexpr int kMaxSteps = 8;
constexpr size_t kHeldBlobs = 5;
const std::string kBase = "/blobs";
const MonoTime kStart = MonoTime(std::chrono::seconds(1000));

int peer_index(uint64_t peer) { return peer == kPeerOne ? 0 : peer == kPeerTwo ? 1 : -1; }

// The receiving end of a session the node holds with a peer: the node seals with its send key,
// which is this end's receive key.
std::unique_ptr<wire::PeerSession> receiving_end(uint64_t peer, uint64_t sid) {
  wire::SessionKeys keys;
  keys.session_id = sid;
  keys.receive_key.data()[0] = static_cast<uint8_t>(peer);
  return std::make_unique<wire::PeerSession>(keys, wire::PeerAddr::direct(wire::SocketAddr::v4({127, 0, 0, 1}, 1)), 1,
                                             false, 0);
}

// Keeps the runtime's one worker busy until destroyed: what is spawned meanwhile waits for it.
class WorkerHold {
 public:
  explicit WorkerHold(asio::io_context& io) : state_(std::make_shared<State>()) {
    asio::post(io, [s = state_] {
      std::unique_lock lock(s->mu);
      s->held = true;
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return s->released; });
    });
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->held; });
  }
  ~WorkerHold() {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }
  WorkerHold(const WorkerHold&) = delete;
  WorkerHold& operator=(const WorkerHold&) = delete;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

struct Blob {
  BlobHash hash;
  wire::SharedBytes bytes;
};

struct HolderNode {
  ManualClock clock{kStart, WallTime(std::chrono::seconds(1767225600))};
  runtime::Runtime rt{runtime::RuntimeOptions{1, 2, &clock}};
  fuzzing::MemoryStorageEnv env;
  std::shared_ptr<mesh::MeshNode> node;
  std::shared_ptr<redex::Redex> redex;
  std::shared_ptr<MeshBlobAdapter> adapter;
  std::shared_ptr<BlobTransferService> service;
  mesh::DeliveryRefs refs;
  std::shared_ptr<mesh::BlobHolderLimits> limits;
  std::array<std::shared_ptr<wire::PeerSession>, 2> sessions;
  std::array<std::unique_ptr<wire::PeerSession>, 2> receivers;
  // Held for the whole run, so the router keeps them (and their rings) between inputs.
  std::vector<std::shared_ptr<adapter::StreamQueue>> queues;
  std::vector<Blob> blobs;
  std::vector<BlobHash> unreadable;

  HolderNode() {
    mesh::MeshNodeConfig config = mesh::console_config(std::array<uint8_t, 32>{5});
    config.bind_addr = wire::SocketAddr::v4({127, 0, 0, 1}, 0);
    config.blob_holders_per_peer = kPerPeer;
    config.blob_holders_per_node = kPerNode;
    auto made = rt.block_on(mesh::MeshNode::create(
        identity::EntityKeypair::from_signing_key(qel::testing::key_of(0x62)), std::move(config)));
    if (!made) __builtin_trap();
    node = std::move(*made);
    const wire::PeerAddr nowhere = wire::PeerAddr::direct(node->transport()->local_addr());
    for (int i = 0; i < 2; ++i) {
      const uint64_t peer = kSenders[i];
      sessions[i] = fuzzing::install_session(*node->tables(), peer, nowhere, kSessionIds[i], clock);
      receivers[i] = receiving_end(peer, kSessionIds[i]);
    }
    for (uint64_t id : kStreams) queues.push_back(node->router()->queues().stream_queue(id, 1));

    redex = std::make_shared<redex::Redex>(1, nullptr, env, clock);
    redex->with_persistent_dir(kBase);
    adapter = std::make_shared<MeshBlobAdapter>(
        MeshBlobSettings{.name = "fuzz", .persistent = true, .cache_capacity = 8}, redex, clock);
    for (size_t size : {size_t{0}, size_t{1}, kTransferChunk, kTransferChunk + 1, 2 * kTransferChunk + 1234}) {
      Bytes bytes(size);
      for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + size);
      const auto put = adapter->put_blob(bytes);
      if (!put || *put != wire::blake3(bytes)) __builtin_trap();
      blobs.push_back(Blob{*put, wire::SharedBytes::copy_of(bytes)});
    }
    open_unreadable();
    service = std::make_shared<BlobTransferService>(node, adapter);
    service->install();
    refs = mesh::DeliveryRefs::of(*node->tables());
    limits = refs.delivery.blob_holders;
    if (limits->per_peer() != kPerPeer || limits->per_node() != kPerNode) __builtin_trap();
  }

  std::string channel_dir(const BlobHash& hash) const { return kBase + "/dataforts/blob/" + wire::hex_encode(hash); }

  // Channels the store holds under a hash that their content does not answer: one whose event
  // hashes to something else, one empty.
  void open_unreadable() {
    for (const char* seed : {"mismatched", "empty"}) {
      const BlobHash hash = wire::blake3(std::span(reinterpret_cast<const uint8_t*>(seed), std::strlen(seed)));
      auto file = adapter->open_blob_chunk_file(hash);
      if (!file) __builtin_trap();
      if (seed[0] == 'm') {
        const wire::SharedBytes other = wire::SharedBytes::copy_of(Bytes{1, 2, 3});
        if (!(*file)->append_persistent_batch(0, std::span(&other, 1))) __builtin_trap();
      }
      unreadable.push_back(hash);
      if (!adapter->holds_blob(hash) || adapter->read_local_blob(hash)) __builtin_trap();
    }
  }

  const Blob* held(const BlobHash& hash) const {
    for (const Blob& b : blobs) {
      if (b.hash == hash) return &b;
    }
    return nullptr;
  }

  // The events a holder sends for `hash`.
  std::vector<wire::SharedBytes> answer_for(const BlobHash& hash) const {
    std::vector<wire::SharedBytes> events;
    const Blob* blob = held(hash);
    if (blob == nullptr) {
      events.push_back(wire::SharedBytes::copy_of(TransferHeader::not_found().encode()));
      return events;
    }
    events.push_back(wire::SharedBytes::copy_of(TransferHeader::found(blob->bytes.size()).encode()));
    for (wire::SharedBytes& chunk : transfer_chunks(blob->bytes)) events.push_back(std::move(chunk));
    return events;
  }

  void settle() { fuzzing::settle(rt); }

  // Replaces each open answer stream to peer `p` under its holder (the peer reset it and opened it
  // again: a new generation of the id); then the drain's poll interval passes. Every holder of that
  // peer ends and leaves the new stream alone; the fixture then closes it.
  void replace_answer_streams(int p) {
    wire::StreamTable& streams = sessions[p]->streams();
    std::vector<uint64_t> open;
    for (uint64_t id : kStreams) {
      const auto entry = streams.find_stream(id);
      if (!entry) continue;
      open.push_back(id);
      (void)streams.close_stream(id, sessions[p]->session_id(), entry->generation());
      (void)streams.open_stream_entry(id, true, 1, kTransferStreamCredit);
    }
    clock.advance(kTransferDrainPoll);
    settle();
    if (limits->running_for(kSenders[p]) != 0) __builtin_trap();
    for (uint64_t id : open) {
      const auto entry = streams.find_stream(id);
      if (!entry) __builtin_trap();  // a holder closed what it no longer owned
      (void)streams.close_stream(id, sessions[p]->session_id(), entry->generation());
    }
  }
};

// What left for one (requester, stream) in a step: its packets' events in sequence order.
struct Sent {
  std::map<uint64_t, std::vector<Bytes>> by_sequence;
};

using Key = std::pair<int, size_t>;  // (peer index, stream index)

size_t stream_index(uint64_t id) {
  for (size_t i = 0; i < std::size(kStreams); ++i) {
    if (kStreams[i] == id) return i;
  }
  __builtin_trap();
}

// Takes every datagram out of the router's queues, opens it with its session's receiving end and
// files its events under (requester, stream).
std::map<Key, Sent> take_sent(HolderNode& n) {
  std::map<Key, Sent> out;
  while (auto item = n.node->router()->queues().dequeue()) {
    auto parsed = wire::PacketHeader::parse(std::move(item->packet), item->to);
    if (!parsed) __builtin_trap();
    const wire::PacketHeader h = parsed->header();
    int peer = -1;
    for (int i = 0; i < 2; ++i) {
      if (h.session_id == kSessionIds[i]) peer = i;
    }
    if (peer < 0 || !(h.flags & wire::FLAG_RELIABLE)) __builtin_trap();
    auto plain = wire::accept_data_packet(*n.receivers[peer], std::move(*parsed), 1);
    if (!plain) __builtin_trap();
    std::vector<Bytes> events;
    std::span<const uint8_t> rest = plain->span();
    for (uint16_t i = 0; i < h.event_count; ++i) {
      if (rest.size() < 4) __builtin_trap();
      const uint32_t len = wire::load_le<uint32_t>(rest.data());
      if (rest.size() - 4 < len) __builtin_trap();
      events.emplace_back(rest.begin() + 4, rest.begin() + 4 + len);
      rest = rest.subspan(4 + len);
    }
    if (!rest.empty()) __builtin_trap();
    Sent& sent = out[Key{peer, stream_index(h.stream_id)}];
    if (!sent.by_sequence.emplace(h.sequence, std::move(events)).second) __builtin_trap();
  }
  return out;
}

// The events of one answer equal `expected`, on sequences 0, 1, ... .
void check_answer(const Sent& sent, const std::vector<wire::SharedBytes>& expected) {
  size_t next = 0;
  uint64_t sequence = 0;
  for (const auto& [seq, events] : sent.by_sequence) {
    if (seq != sequence++) __builtin_trap();
    for (const Bytes& e : events) {
      if (next >= expected.size()) __builtin_trap();
      const auto want = expected[next++].span();
      if (!std::equal(e.begin(), e.end(), want.begin(), want.end())) __builtin_trap();
    }
  }
  if (next != expected.size()) __builtin_trap();
}

// The live answer stream of (peer, stream index), or null.
std::shared_ptr<wire::StreamEntry> answer_stream(HolderNode& n, int peer, size_t stream) {
  return n.sessions[peer]->streams().find_stream(kStreams[stream]);
}

struct Request {
  Bytes event;
  std::optional<BlobHash> hash;  // what the event asks for, when it parses
};

Request read_request(fuzzing::FuzzInput& in, const HolderNode& n) {
  const uint8_t kind = in.u8();
  Request r;
  if ((kind & 7) == 7) {
    const auto piece = in.piece();
    r.event.assign(piece.begin(), piece.end());
  } else {
    BlobHash hash;
    if ((kind & 7) < kHeldBlobs) {
      hash = n.blobs[kind & 7].hash;
    } else if ((kind & 7) == 5) {
      hash = n.unreadable[(kind >> 4) & 1];
    } else {
      const uint8_t byte = in.u8();
      hash = wire::blake3(std::span<const uint8_t>(&byte, 1));
    }
    r.event = encode_transfer_request(hash);
    if (kind & 8) {
      const auto extra = in.piece();
      r.event.insert(r.event.end(), extra.begin(), extra.end());
    }
  }
  r.hash = mesh::parse_blob_fetch_request(r.event);
  return r;
}

// One input (see the top of the file).
void serve_input(HolderNode& n, const uint8_t* data, std::size_t size) {
  // Every input starts at the same time: nothing waits on the clock between inputs.
  n.clock.set_now(kStart);
  fuzzing::FuzzInput in(data, size);

  // The (requester, stream) answers still draining.
  std::map<Key, bool> serving;
  std::vector<BlobHash> unheld;
  for (int step = 0; step < kMaxSteps && !in.empty(); ++step) {
    const uint8_t op = in.u8();
    const uint64_t sender = kSenders[op & 3];
    const int peer = peer_index(sender);
    const size_t stream = (op >> 2) & 3;
    const size_t count = ((op >> 4) & 3) + 1;
    std::vector<Request> requests;
    std::vector<wire::SharedBytes> events;
    for (size_t i = 0; i < count; ++i) {
      requests.push_back(read_request(in, n));
      events.push_back(wire::SharedBytes::copy_of(requests.back().event));
      const auto& hash = requests.back().hash;
      if (hash && n.held(*hash) == nullptr &&
          std::find(n.unreadable.begin(), n.unreadable.end(), *hash) == n.unreadable.end()) {
        unheld.push_back(*requests.back().hash);
      }
    }

    // The slots the bounds give, in event order; the first request that takes one is answered.
    size_t running = n.limits->running();
    size_t running_for = n.limits->running_for(sender);
    size_t taken = 0;
    size_t parsed = 0;
    std::optional<BlobHash> answered;
    for (const Request& r : requests) {
      if (!r.hash || sender == 0) continue;
      ++parsed;
      if (running_for + taken < kPerPeer && running + taken < kPerNode) {
        if (taken == 0) answered = r.hash;
        ++taken;
      }
    }
    const uint64_t dropped = n.limits->dropped();
    wire::PacketHeader header;
    header.stream_id = kStreams[stream];
    {
      WorkerHold hold(n.rt.io_context());
      mesh::serve_blob_fetch_requests(header, events, sender, n.refs);
      if (n.limits->running() != running + taken) __builtin_trap();
      if (n.limits->dropped() != dropped + (parsed - taken)) __builtin_trap();
    }
    n.settle();

    const Key key{peer, stream};
    std::optional<std::vector<wire::SharedBytes>> expected;
    if (peer >= 0 && answered && !serving[key]) {
      expected = n.answer_for(*answered);
      serving[key] = true;
    }
    const auto sent = take_sent(n);
    for (const auto& [k, s] : sent) {
      if (k != key || !expected) __builtin_trap();
      check_answer(s, *expected);
    }
    if (expected && !sent.contains(key)) __builtin_trap();

    // The requester acknowledges everything its open answers hold; their drains end at the next poll.
    if ((op & 64) && peer >= 0) {
      for (size_t s = 0; s < std::size(kStreams); ++s) {
        auto live = answer_stream(n, peer, s);
        if (!live) continue;
        const uint64_t point = live->next_sequence();
        live->with_mode([&](wire::ReliabilityMode& m) { m.on_cumulative_ack(point); });
        serving[Key{peer, s}] = false;
      }
      n.clock.advance(kTransferDrainPoll);
      n.settle();
    }
    // From a sender without a session, bit 6 replaces one peer's answer streams instead.
    if ((op & 64) && peer < 0) {
      const int target = static_cast<int>(stream & 1);
      n.replace_answer_streams(target);
      for (size_t s = 0; s < std::size(kStreams); ++s) serving[Key{target, s}] = false;
    }
    if (op & 128) {
      n.clock.advance(kTransferDrainLimit);
      n.settle();
      serving.clear();
    }
    size_t draining = 0;
    for (const auto& [k, on] : serving) draining += on ? 1 : 0;
    if (n.limits->running() != draining) __builtin_trap();
    for (int p = 0; p < 2; ++p) {
      for (size_t s = 0; s < std::size(kStreams); ++s) {
        const auto it = serving.find(Key{p, s});
        const bool on = it != serving.end() && it->second;
        if ((answer_stream(n, p, s) != nullptr) != on) __builtin_trap();
      }
    }
  }

  // The drain limit passes: every holder ends, its slot back and its stream closed.
  n.clock.advance(kTransferDrainLimit);
  n.settle();
  if (n.limits->running() != 0) __builtin_trap();
  for (const auto& session : n.sessions) {
    if (session->streams().stream_count() != 0) __builtin_trap();
  }
  if (!take_sent(n).empty()) __builtin_trap();
  for (const BlobHash& hash : unheld) {
    const auto dir = n.env.status(n.channel_dir(hash), false);
    if (n.redex->holds(blob_channel_name(hash)) || !dir || dir->type != redex::FileType::Missing) __builtin_trap();
  }
  fuzzing::settle_input_end(n.rt);
}

// Inputs that take every cache and pool on the way (Asio's strand mutexes, the sessions' packet
// builders, the reusable datagram blocks, the store's reads) to the most any input needs, so that
// every input the fuzzer runs ends with as many allocations as it started with.
void warm_up(HolderNode& n) {
  fuzzing::FuzzInputWriter each;  // the largest blob on every (requester, stream), one at a time
  fuzzing::FuzzInputWriter most;  // ... and on as many at once as the bounds allow
  for (uint8_t stream = 0; stream < 4; ++stream) {
    for (uint8_t peer = 0; peer < 2; ++peer) {
      each.u8(static_cast<uint8_t>(peer | stream << 2 | 0x80)).u8(4);
      most.u8(static_cast<uint8_t>(peer | stream << 2)).u8(4);
    }
  }
  fuzzing::FuzzInputWriter mixed;  // acknowledgements, the limit passing, each kind of request
  mixed.u8(0x30).u8(4).u8(3).u8(0x15).u8(6).u8(9).u8(0x40 | 0x04).u8(2).u8(0x80 | 0x09).u8(5).u8(0x32).u8(0).u8(1);
  fuzzing::FuzzInputWriter replaced;  // answers cut short: each peer's answer streams replaced
  for (uint8_t peer = 0; peer < 2; ++peer) {
    for (uint8_t stream = 0; stream < 3; ++stream) replaced.u8(static_cast<uint8_t>(peer | stream << 2)).u8(4);
    replaced.u8(static_cast<uint8_t>(2 | peer << 2 | 0x40)).u8(0);
  }
  for (int round = 0; round < 2; ++round) {
    for (const auto* w : {&each, &most, &mixed, &replaced}) {
      const std::vector<uint8_t> bytes = w->bytes();
      serve_input(n, bytes.data(), bytes.size());
    }
  }
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static HolderNode* shared = [] {
    auto* n = new HolderNode();
    warm_up(*n);
    return n;
  }();
  serve_input(*shared, data, size);
  return 0;
}
