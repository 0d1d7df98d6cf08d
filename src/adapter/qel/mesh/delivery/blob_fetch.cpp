/*
 * Parses blob fetch requests. For each request that names a hash while a blob store exists and a
 * holder slot for the sender can be had, it spawns a detached task that serves the blob on the
 * request's stream.
 */
#include "src/adapter/qel/mesh/delivery/blob_fetch.hpp"

#include "src/runtime/runtime.hpp"
#include "wire/src/bug.hpp"
#include "wire/src/codec/record.hpp"

#include <algorithm>
#include <utility>

namespace qel::mesh {

namespace {

// Holds the slot for as long as the transfer state serves the request.
asio::awaitable<void> holder_task(BlobHolderLimits::Slot slot, std::shared_ptr<BlobTransfer> transfer,
                                  std::shared_ptr<BlobStoreHandle> store, uint64_t requester, uint64_t stream_id,
                                  BlobHash hash) {
  // The slot is a parameter of the coroutine, so it lives in the frame and is released only when
  // serving returns.
  co_await transfer->serve_blob_transfer(std::move(store), requester, stream_id, hash);
  (void)slot;
}

}  // namespace

std::optional<BlobHash> parse_blob_fetch_request(std::span<const uint8_t> event) {
  wire::RecordReader reader(event);
  const auto variant = reader.read_variant();
  // Only variant 0 is a fetch; for example, a record that starts with varint 1 yields none.
  if (!variant || *variant != 0) return std::nullopt;
  const auto hash = reader.read_raw(BlobHash{}.size());
  if (!hash) return std::nullopt;
  BlobHash out;
  std::copy(hash->begin(), hash->end(), out.begin());
  return out;
}

void serve_blob_fetch_requests(const wire::PacketHeader& header, std::span<const wire::SharedBytes> events,
                               uint64_t sender, const DeliveryRefs& ctx) {
  if (events.empty() || sender == 0) return;
  ctx.delivery.blob_transfer->with([&](const std::shared_ptr<BlobTransfer>& transfer) {
    if (!transfer) return;
    for (const wire::SharedBytes& event : events) {
      const auto hash = parse_blob_fetch_request(event);
      if (!hash) continue;
      auto store = transfer->blob_store();
      if (!store) continue;
      // Slots are taken per request, so a packet with several events may get some served and the
      // rest skipped once no slot is left.
      auto slot = BlobHolderLimits::try_acquire(ctx.delivery.blob_holders, sender);
      if (!slot) continue;
      // The task keeps the state alive past a removal from the slot.
      runtime::spawn_detached(holder_task(std::move(*slot), transfer, std::move(store), sender, header.stream_id, *hash));
    }
  });
}

}  // namespace qel::mesh
