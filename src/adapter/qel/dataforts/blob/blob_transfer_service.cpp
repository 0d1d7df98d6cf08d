/*
 * Implements both ends of a blob transfer between mesh nodes. The requester registers a pending
 * entry keyed by (peer, stream id), sends a request and polls a oneshot receiver while watching
 * the entry's progress count. Incoming packets reach `on_transfer_chunk`, which feeds the entry's
 * assembly. Every ending path (completion, `finish_transfer`, the deadline) moves the entry out
 * under `mu_` and then calls `deliver` outside the lock, so each transfer is delivered at most
 * once. The holder side opens a stream back, sends a header and chunks, drains, and uses
 * `serving_` under the same mutex to answer each (requester, stream id) once at a time.
 */
#include "src/adapter/qel/dataforts/blob/blob_transfer_service.hpp"

#include "src/adapter/qel/dataforts/blob/transfer_header.hpp"
#include "src/adapter/qel/mesh/core/subprotocol_ids.hpp"
#include "src/adapter/qel/mesh/node/mesh_node.hpp"
#include "src/adapter/qel/mesh/node/node_tables.hpp"
#include "src/adapter/qel/mesh/streams/send_paths.hpp"
#include "src/adapter/qel/mesh/streams/stream_control_receive.hpp"
#include "src/runtime/runtime.hpp"
#include "src/runtime/time.hpp"
#include "wire/src/codec/record.hpp"
#include "wire/src/crypto/random.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/reliability/stream_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace qel::dataforts {
namespace {

// Every id this file picks has this bit set and `kOrdinaryStreamBit` cleared.
constexpr uint64_t kTransferStreamBit = uint64_t{1} << 61;
constexpr uint64_t kOrdinaryStreamBit = uint64_t{1} << 48;

// The node's blob store as the mesh hands it back to the holder task.
struct AdapterStore final : mesh::BlobStoreHandle {
  // Lets `serve_blob_transfer` recover the adapter by `dynamic_cast` from the opaque handle the
  // mesh passes back.
  explicit AdapterStore(std::shared_ptr<MeshBlobAdapter> a) : adapter(std::move(a)) {}
  std::shared_ptr<MeshBlobAdapter> adapter;
};

// Masks 64 random bits: a random 0x0001000000000005 loses bit 48 and gains bit 61, giving
// 0x2000000000000005.
uint64_t fresh_transfer_stream_id() {
  uint64_t r = 0;
  wire::random_bytes_or_fatal(std::span(reinterpret_cast<uint8_t*>(&r), sizeof r), "blob transfer stream id: {}");
  return (r & ~kOrdinaryStreamBit) | kTransferStreamBit;
}

// Sends the payload as a single event with up to `kTransferSendRetries` retries; true only when
// the send result converts to true.
asio::awaitable<bool> send_transfer_payload(const mesh::MeshNode& node, const mesh::StreamHandle& stream,
                                            const wire::SharedBytes& payload) {
  const std::span<const uint8_t> event = payload.span();
  auto sent = co_await mesh::send_on_stream(node, stream, wire::EventList(&event, 1), kTransferSendRetries);
  co_return static_cast<bool>(sent);
}

// Removes the stream from the peer's session; nothing when the node, the session or the stream is
// gone. With `opened`, only the stream of that session and generation.
void close_transfer_stream(const std::weak_ptr<mesh::MeshNode>& weak, uint64_t peer, uint64_t stream_id,
                           const mesh::StreamHandle* opened = nullptr) {
  const auto node = weak.lock();
  if (!node) return;
  const auto entry = node->tables()->sessions.table->get(peer);
  if (!entry) return;
  wire::StreamTable& streams = entry->session->streams();
  const auto stream = streams.find_stream(stream_id);
  if (!stream) return;
  // An opened handle pins the close to the session id and generation recorded at open; without
  // one, the current session's id and the live stream's generation are used, so whatever stream
  // now holds the id is closed.
  if (opened != nullptr) {
    streams.close_stream(stream_id, opened->session_id, opened->generation);
  } else {
    streams.close_stream(stream_id, entry->session->session_id(), stream->generation());
  }
}

}  // namespace

mesh::StreamConfig transfer_stream_config() {
  return mesh::StreamConfig{
      .window = kTransferStreamCredit, .weight = 1, .reliable = 1, .use_router = 1, .spare = 1, .high_flag = 0};
}

std::vector<uint8_t> encode_transfer_request(const BlobHash& hash) {
  std::vector<uint8_t> out;
  wire::RecordWriter w(out);
  w.put_variant(0);
  w.put_raw(hash);
  return out;
}

// Fields initialise in declaration order: `adapter_` copies the pointer before `store_` moves it
// away, so both share one adapter; reordering the fields would leave `adapter_` empty.
BlobTransferService::BlobTransferService(std::weak_ptr<mesh::MeshNode> node, std::shared_ptr<MeshBlobAdapter> adapter)
    : node_(std::move(node)), adapter_(adapter), store_(std::make_shared<AdapterStore>(std::move(adapter))) {}

void BlobTransferService::install() {
  const auto node = node_.lock();
  if (!node) return;
  // `shared_from_this` requires the service to be owned by a `shared_ptr` before this is called.
  node->tables()->delivery.blob_transfer->install(shared_from_this());
}

bool BlobTransferService::has_transfer(uint64_t peer, uint64_t stream_id) const {
  wire::MutexLock lock(mu_);
  return pending_.contains(Key{peer, stream_id});
}

std::size_t BlobTransferService::pending() const {
  wire::MutexLock lock(mu_);
  return pending_.size();
}

std::optional<runtime::oneshot::Receiver<BlobTransferService::Outcome>> BlobTransferService::expect(
    uint64_t peer, uint64_t stream_id, BlobHash hash) {
  auto [tx, rx] = runtime::oneshot::channel<Outcome>();
  wire::MutexLock lock(mu_);
  // The channel is made before locking; `try_emplace` leaves an existing entry untouched, so on a
  // duplicate key the new sender is simply dropped and none is returned.
  const auto [it, fresh] = pending_.try_emplace(Key{peer, stream_id}, Pending{TransferAssembly(hash, peer), std::nullopt});
  if (!fresh) return std::nullopt;
  it->second.waiter.emplace(std::move(tx));
  return std::move(rx);
}

asio::awaitable<std::optional<std::string>> BlobTransferService::send_request(uint64_t peer, uint64_t stream_id,
                                                                               const BlobHash& hash) {
  const auto node = node_.lock();
  if (!node) co_return std::string("transfer: node gone");
  const std::vector<uint8_t> request = encode_transfer_request(hash);
  auto packet = mesh::build_packet_to_node(mesh::SendRefs::of(*node->tables()), peer, stream_id,
                                           mesh::kBlobFetchSubprotocol, request);
  if (!packet) co_return std::string("transfer: no session with the holder");
  auto sent = co_await node->transport()->send_to(std::move(packet->datagram), packet->to);
  if (!sent) co_return "transfer: request not sent: " + sent.error().text();
  // Only a packet that was actually sent has its reservation disarmed.
  packet->reservation.disarm();
  co_return std::nullopt;
}

std::optional<uint64_t> BlobTransferService::packets_taken(uint64_t peer, uint64_t stream_id) const {
  wire::MutexLock lock(mu_);
  const auto it = pending_.find(Key{peer, stream_id});
  if (it == pending_.end()) return std::nullopt;
  return it->second.packets_taken;
}

asio::awaitable<BlobTransferService::Outcome> BlobTransferService::fetch(uint64_t peer, BlobHash hash, Nanos limit) {
  if (!node_.lock()) co_return BlobError::backend("transfer: node gone");
  uint64_t stream_id = fresh_transfer_stream_id();
  // Ids are random 62-bit values: a second collision with a waiting transfer does not happen.
  while (has_transfer(peer, stream_id)) stream_id = fresh_transfer_stream_id();
  auto rx = expect(peer, stream_id, hash);
  if (!rx) co_return BlobError::backend("transfer: stream id in use");
  // A request that could not leave ends the transfer at once; the loop still runs, and its first
  // `recv` returns that outcome.
  if (auto failed = co_await send_request(peer, stream_id, hash)) {
    finish_transfer(peer, stream_id, BlobError::backend(*failed));
  }

  // Wait for the outcome, looking at the transfer's progress at least every `kFetchAnswerWait`.
  const Clock& clock = runtime::Runtime::current().clock();
  const MonoTime deadline = deadline_after(clock.now(), limit);
  // `moved_at` is reset on each progress step and each resend; `requests` counts every send
  // including the first.
  MonoTime moved_at = clock.now();  // the request sent, or the transfer last moved on
  uint64_t taken = 0;
  uint32_t requests = 1;
  for (;;) {
    const MonoTime now = clock.now();
    if (now >= deadline) break;
    // Each wait is the shorter of the time left and `kFetchAnswerWait`, so progress is checked at
    // least that often.
    auto got = co_await runtime::timeout(rx->recv(), std::min<Nanos>(deadline - now, kFetchAnswerWait));
    if (got) {
      // The receive completed without an outcome, reported as `Cancelled`.
      if (!*got) co_return BlobError{BlobError::Kind::Cancelled};
      co_return std::move(**got);
    }
    const auto progress = packets_taken(peer, stream_id);
    if (!progress) continue;  // ended meanwhile: the outcome is there
    const MonoTime at = clock.now();
    if (*progress != taken) {
      taken = *progress;
      moved_at = at;
      continue;
    }
    // With a 1 s wait and 3 resends: requests go out at about 0, 1, 2 and 3 s; at about 4 s
    // `requests` is 4, greater than 3, and the fetch ends with "holder did not answer (4
    // requests)".
    if (taken == 0 && at - moved_at >= kFetchAnswerWait) {
      if (requests > kFetchRequestResends) {
        finish_transfer(peer, stream_id,
                        BlobError::backend(fmt::format("transfer: holder did not answer ({} requests)", requests)));
        // Continuing lets the next `recv` pick up the outcome just delivered.
        continue;
      }
      ++requests;
      moved_at = at;
      if (auto failed = co_await send_request(peer, stream_id, hash)) {
        finish_transfer(peer, stream_id, BlobError::backend(*failed));
      }
    } else if (taken != 0 && at - moved_at >= kFetchStallLimit) {
      const auto silent = std::chrono::duration_cast<std::chrono::seconds>(at - moved_at).count();
      finish_transfer(peer, stream_id,
                      BlobError::backend(fmt::format("transfer: holder stalled: no data for {} s", silent)));
    }
  }
  // Ending the entry first means a late chunk finds nothing; the delivered copy lands in `rx`
  // unread, and the caller gets its own `Cancelled`.
  finish_transfer(peer, stream_id, BlobError{BlobError::Kind::Cancelled});
  co_return BlobError{BlobError::Kind::Cancelled};
}

// A packet counts as taken only when it changes the assembly's next sequence or held count, so
// duplicates and ignored packets are not progress for `fetch`.
void BlobTransferService::on_transfer_chunk(uint64_t peer, uint64_t stream_id, uint64_t sequence,
                                            std::span<const wire::SharedBytes> events) {
  std::optional<Pending> ended;
  std::optional<Outcome> outcome;
  {
    wire::MutexLock lock(mu_);
    const auto it = pending_.find(Key{peer, stream_id});
    // Packets for an unknown (peer, stream id) pair are dropped.
    if (it == pending_.end()) return;
    TransferAssembly& a = it->second.assembly;
    const auto before = std::pair(a.next_seq(), a.held_packets());
    outcome = a.on_packet(sequence, events);
    if (std::pair(a.next_seq(), a.held_packets()) != before) ++it->second.packets_taken;
    if (!outcome) return;
    // Moved out and erased under the lock; delivery happens after unlocking, so the hand-off and
    // stream close never run with `mu_` held.
    ended.emplace(std::move(it->second));
    pending_.erase(it);
  }
  deliver(peer, stream_id, std::move(*ended), std::move(*outcome));
}

void BlobTransferService::finish_transfer(uint64_t peer, uint64_t stream_id, Outcome outcome) {
  std::optional<Pending> ended;
  {
    wire::MutexLock lock(mu_);
    const auto it = pending_.find(Key{peer, stream_id});
    // A transfer already ended makes this a no-op, which is why the resend and stall paths may
    // call it freely.
    if (it == pending_.end()) return;
    ended.emplace(std::move(it->second));
    pending_.erase(it);
  }
  deliver(peer, stream_id, std::move(*ended), std::move(outcome));
}

void BlobTransferService::finish_transfer(uint64_t peer, uint64_t stream_id, std::string_view failure) {
  finish_transfer(peer, stream_id, BlobError::backend(std::string(failure)));
}

void BlobTransferService::deliver(uint64_t peer, uint64_t stream_id, Pending pending, Outcome outcome) {
  // A waiter that gave up hands the outcome back; it is dropped.
  if (pending.waiter) (void)std::move(*pending.waiter).send(std::move(outcome));
  // The close happens even when no waiter is left.
  close_transfer_stream(node_, peer, stream_id);
}

std::shared_ptr<mesh::BlobStoreHandle> BlobTransferService::blob_store() const { return store_; }

asio::awaitable<void> BlobTransferService::serve_blob_transfer(std::shared_ptr<mesh::BlobStoreHandle> store,
                                                               uint64_t requester, uint64_t stream_id, BlobHash hash) {
  // A handle not made by this file, or a node already gone, ends the serve with no reply.
  const auto* held = dynamic_cast<const AdapterStore*>(store.get());
  const auto node = node_.lock();
  if (held == nullptr || !node) co_return;
  // A repeated request while this answer is sent is ignored: one answer per stream.
  {
    wire::MutexLock lock(mu_);
    if (!serving_.insert(Key{requester, stream_id}).second) co_return;
  }
  // Removes the key from `serving_` on every exit after this point, early returns included, so a
  // later request on the same stream is served again.
  struct Served {
    BlobTransferService& service;
    Key key;
    ~Served() {
      wire::MutexLock lock(service.mu_);
      service.serving_.erase(key);
    }
  } served{*this, Key{requester, stream_id}};
  auto opened = node->open_stream(requester, stream_id, transfer_stream_config());
  // When the stream cannot be opened, nothing is sent and nothing is closed.
  if (!opened) co_return;
  const mesh::StreamHandle stream = *opened;

  // A hash this node does not hold is answered without opening (and so creating) its channel.
  std::optional<wire::SharedBytes> blob;
  if (held->adapter->holds_blob(hash)) {
    if (auto read = held->adapter->read_local_blob(hash)) blob = std::move(*read);
  }
  // Any failed read, a hash mismatch included, is answered as `NotFound`.
  const TransferHeader header = blob ? TransferHeader::found(blob->size()) : TransferHeader::not_found();
  // Chunks follow only when the header went out and a blob was read; a `NotFound` header is the
  // whole answer.
  const bool found_sent =
      co_await send_transfer_payload(*node, stream, wire::SharedBytes::copy_of(header.encode())) && blob;
  if (found_sent) {
    for (const wire::SharedBytes& chunk : transfer_chunks(*blob)) {
      // A failed chunk send stops the remaining chunks, but the drain and close still run.
      if (!co_await send_transfer_payload(*node, stream, chunk)) break;
    }
  }

  // Drain: wait until the requester has acknowledged everything, or the limit passes.
  const Clock& clock = runtime::Runtime::current().clock();
  const MonoTime deadline = deadline_after(clock.now(), kTransferDrainLimit);
  // Polls every `kTransferDrainPoll` until the session or stream is gone, nothing is in flight, or
  // the 30 s limit passes; a changed session id or stream generation returns without closing,
  // leaving the replacement open.
  for (;;) {
    const auto entry = node->tables()->sessions.table->get(requester);
    if (!entry) break;
    if (entry->session->session_id() != stream.session_id) co_return;
    const auto live = entry->session->streams().find_stream(stream_id);
    if (!live) break;
    if (live->generation() != stream.generation) co_return;
    if (!live->with_mode([](wire::ReliabilityMode& m) { return m.has_in_flight(); })) break;
    if (clock.now() >= deadline) break;
    co_await runtime::sleep(kTransferDrainPoll);
  }
  // Closes with the handle from the open, so only the stream of that session and generation is
  // removed.
  close_transfer_stream(node_, requester, stream_id, &stream);
}

}  // namespace qel::dataforts
