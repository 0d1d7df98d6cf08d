#pragma once
// The BLOBS poll: every 500 ms (the first at once; a late tick delays the following ones) it lists
// every blob adapter's chunks (no hash prefix, at most 5000 rows each), joins the lists in adapter
// order, keeps the first 5000 rows and replaces the BLOBS index with them. An adapter whose listing
// fails is reported on the status line once per distinct error ("BLOBS poll: adapter {} list error:
// {}"), and its first success after a failure once ("BLOBS poll: adapter {} recovered"); a failing
// adapter never stops the others or the replacement.
//
// Start-up spawns it only when the console holds a blob adapter.

#include "drox/src/rings.hpp"
#include "drox/src/status_channel.hpp"
#include "src/adapter/qel/dataforts/blob/blob_error.hpp"
#include "src/adapter/qel/dataforts/blob/mesh_blob_adapter.hpp"
#include "wire/src/clock.hpp"
#include "wire/src/result.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qel::drox {

// What the poll needs of a blob adapter.
class BlobLister {
 public:
  virtual ~BlobLister() = default;
  virtual std::string name() const = 0;
  // The chunks held, newest first, at most `limit` (0: all), with hashes starting with `prefix`.
  virtual asio::awaitable<Result<std::vector<BlobRow>, dataforts::BlobError>> list(std::optional<std::string> prefix,
                                                                                   size_t limit) = 0;
};

// The node's blob store adapter as a lister.
class MeshBlobLister final : public BlobLister {
 public:
  explicit MeshBlobLister(std::shared_ptr<dataforts::MeshBlobAdapter> adapter) : adapter_(std::move(adapter)) {}
  std::string name() const override { return adapter_->name(); }
  asio::awaitable<Result<std::vector<BlobRow>, dataforts::BlobError>> list(std::optional<std::string> prefix,
                                                                           size_t limit) override;

 private:
  std::shared_ptr<dataforts::MeshBlobAdapter> adapter_;
};

inline constexpr Nanos kBlobsPollPeriod = std::chrono::milliseconds(500);

class BlobsPoll {
 public:
  BlobsPoll(std::shared_ptr<StatusChannel> status, std::vector<std::shared_ptr<BlobLister>> adapters,
            std::shared_ptr<BlobIndex> index)
      : status_(std::move(status)), adapters_(std::move(adapters)), index_(std::move(index)) {}

  // One pass over the adapters (see above).
  asio::awaitable<void> poll_once();

 private:
  std::shared_ptr<StatusChannel> status_;
  std::vector<std::shared_ptr<BlobLister>> adapters_;
  std::shared_ptr<BlobIndex> index_;
  std::map<std::string, std::optional<std::string>> last_error_;  // adapter name -> its last error
};

// The poll task; never returns before the runtime ends it.
asio::awaitable<void> blobs_poll(std::shared_ptr<BlobsPoll> poll, Nanos period = kBlobsPollPeriod);

}  // namespace qel::drox
