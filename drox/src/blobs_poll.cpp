/*
 * Runs the blob poll the header describes. Each pass awaits every lister in turn and appends its
 * rows. It keeps, per adapter name, the last error text, so status lines are sent only when that
 * error changes or clears. blobs_poll drives the passes from an interval timer that delays after a
 * late tick.
 */
#include "drox/src/blobs_poll.hpp"

#include "src/runtime/time.hpp"

#include <fmt/format.h>

#include <utility>

namespace qel::drox {

asio::awaitable<Result<std::vector<BlobRow>, dataforts::BlobError>> MeshBlobLister::list(
    std::optional<std::string> prefix, size_t limit) {
  // The adapter's list call finishes before the coroutine returns; nothing is awaited.
  co_return adapter_->list(dataforts::BlobListFilter{std::move(prefix), limit});
}

asio::awaitable<void> BlobsPoll::poll_once() {
  std::vector<BlobRow> rows;
  for (const auto& adapter : adapters_) {
    const std::string name = adapter->name();
    auto listed = co_await adapter->list(std::nullopt, kBlobsLimit);
    // operator[] creates an empty entry on an adapter's first pass, so a first success sends no
    // "recovered" line.
    auto& memory = last_error_[name];
    if (listed) {
      for (auto& row : *listed) rows.push_back(std::move(row));
      if (memory) status_->send(fmt::format("BLOBS poll: adapter {} recovered", name));
      memory.reset();
    } else {
      std::string text = listed.error().text();
      // An unchanged error text stays quiet: errors A, A, B send two lines.
      if (memory != text) status_->send(fmt::format("BLOBS poll: adapter {} list error: {}", name, text));
      memory = std::move(text);
    }
  }
  // Each adapter may return up to kBlobsLimit rows, so the joined list can exceed it; rows from
  // later adapters are dropped first.
  if (rows.size() > kBlobsLimit) rows.resize(kBlobsLimit);
  index_->replace(std::move(rows));
}

asio::awaitable<void> blobs_poll(std::shared_ptr<BlobsPoll> poll, Nanos period) {
  runtime::Interval interval(period, runtime::MissedTick::Delay);
  for (;;) {
    co_await interval.tick();
    co_await poll->poll_once();
  }
}

}  // namespace qel::drox
