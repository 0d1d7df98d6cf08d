/*
 * Fills parallel arrays at index `count_` in `add`. `flush` hands the transport the unsent tail of
 * the pointer array on each batch call. `give_back_from` undoes the held tail, and the destructor
 * runs it from index 0.
 */
#include "src/adapter/qel/mesh/streams/direct_batch.hpp"

#include "src/runtime/coroutine_frames.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/reliability/reliability_mode.hpp"

#include <cerrno>
#include <span>

namespace qel::mesh {

DirectBatch::~DirectBatch() { give_back_from(0); }

void DirectBatch::add(wire::SharedBytes datagram, wire::ReservationGuard guard,
                      std::optional<wire::SentPacket> record) {
  if (full()) bug("DirectBatch::add on a full batch");
  datagrams_[count_] = std::move(datagram);
  // The batch can be neither copied nor moved, so this address into `datagrams_` stays valid for
  // `flush`'s span.
  pointers_[count_] = &datagrams_[count_];
  guards_[count_] = std::move(guard);
  records_[count_] = std::move(record);
  ++count_;
}

void DirectBatch::give_back_from(size_t first) {
  // Walks down from the last held packet: with five held and `first` 2, indexes 4, 3 and 2 are
  // given back.
  for (size_t i = count_; i > first; --i) {
    wire::release_stream_credit(guards_[i - 1]);
    datagrams_[i - 1].reset();
    records_[i - 1].reset();
  }
  count_ = 0;  // the packets before `first` were settled already
}

asio::awaitable<Status<adapter::IoError>> DirectBatch::flush(adapter::Transport& transport, wire::SocketAddr to,
                                                             wire::StreamEntry& stream) {
  size_t done = 0;
  while (done < count_) {
    // Each call starts at the first unsent packet. Of 10 held, a call that sends 6 leaves `done`
    // at 6, and the next call gets the last 4.
    const adapter::BatchOutcome out =
        transport.send_batch_now(io_, std::span<const wire::SharedBytes* const>(pointers_.data() + done, count_ - done), to);
    for (size_t i = done; i < done + out.sent; ++i) {
      guards_[i].disarm();
      datagrams_[i].reset();
      if (records_[i]) {
        if (stream.open()) (void)stream.record_sent(std::move(*records_[i]));
        records_[i].reset();
      }
    }
    done += out.sent;
    if (done == count_) break;
    if (out.last_error == EAGAIN || out.last_error == EWOULDBLOCK) {
      if (auto waited = co_await transport.wait_writable(); !waited) {
        give_back_from(done);
        co_return Err{waited.error()};
      }
      continue;
    }
    give_back_from(done);
    // An error code of 0 becomes EIO, so the returned error always carries a code.
    co_return Err{adapter::IoError::os(out.last_error != 0 ? out.last_error : EIO)};
  }
  count_ = 0;
  co_return Unit{};
}

}  // namespace qel::mesh
