#pragma once
// Joins the parts of a response too large for one mesh frame (replication_codec.hpp) back into
// the response's bytes.
//
// One response at a time per channel: a part at offset 0 starts a response (replacing one not yet
// complete) when `expected` accepts its sender and request id and its total is within the limit;
// every later part must be the next slice of that same response, from the same sender, or the
// response is dropped (a lost part loses the response; the follower asks again). The buffer takes
// room for up to 1 MiB of the announced total at the first part and grows with the parts received
// beyond that, never past the limit; it is released when the response completes or is dropped.
// Thread-safe.

#include "src/adapter/qel/redex/replication_codec.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace qel::redex {

class ResponseAssembler {
 public:
  explicit ResponseAssembler(std::size_t max_total) : max_total_(max_total) {}

  // The whole response once `part` completes it; nothing otherwise.
  std::optional<std::vector<uint8_t>> add(uint64_t from, const ResponsePart& part,
                                          const std::function<bool(uint64_t from, uint64_t request_id)>& expected);
  // Bytes held for the response being joined.
  std::size_t held() const;

 private:
  const std::size_t max_total_;
  mutable wire::Mutex mu_;
  uint64_t from_ QEL_GUARDED_BY(mu_) = 0;
  uint64_t request_id_ QEL_GUARDED_BY(mu_) = 0;
  uint32_t total_ QEL_GUARDED_BY(mu_) = 0;
  bool active_ QEL_GUARDED_BY(mu_) = false;
  std::vector<uint8_t> bytes_ QEL_GUARDED_BY(mu_);
};

}  // namespace qel::redex
