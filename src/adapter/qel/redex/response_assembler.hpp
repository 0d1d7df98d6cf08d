#pragma once
// Joins the parts of a response too large for one mesh frame (replication_codec.hpp) back into
// the response's bytes.
//
// One response at a time per channel. A part whose sender and request id `expected` accepts, and
// whose total is within the limit, starts that response (in place of one not yet complete) unless
// it is the response being joined already; a part of any other response is ignored. The response
// gets one buffer of its announced total at its start (memory the parts then fill, each at its
// offset, so nothing is copied twice and the whole is handed on as it is). A part that continues
// the bytes joined so far joins them, and so do the parts that had arrived after it; a part
// further ahead waits in place (at most `kMaxPartsAhead` of them, which bounds the reordering
// this rides out); a part that overlaps what is there is ignored. A part that finds no room ahead
// drops the response: one lost on the way never comes (the follower asks again). The buffer goes
// with the response when it completes or is dropped. Thread-safe.

#include "src/adapter/qel/redex/replication_codec.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/shared_bytes.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace qel::redex {

inline constexpr std::size_t kMaxPartsAhead = 64;

class ResponseAssembler {
 public:
  explicit ResponseAssembler(std::size_t max_total) : max_total_(max_total) {}

  struct Added {
    bool taken = false;                    // the part was joined or is waiting its turn
    std::optional<wire::SharedBytes> whole;  // the whole response, once this part completed it
  };
  Added add(uint64_t from, const ResponsePart& part,
            const std::function<bool(uint64_t from, uint64_t request_id)>& expected);
  // Bytes of the response being joined that have arrived (joined and ahead).
  std::size_t held() const;

 private:
  void drop() QEL_REQUIRES(mu_);

  const std::size_t max_total_;
  mutable wire::Mutex mu_;
  uint64_t from_ QEL_GUARDED_BY(mu_) = 0;
  uint64_t request_id_ QEL_GUARDED_BY(mu_) = 0;
  uint32_t total_ QEL_GUARDED_BY(mu_) = 0;
  bool active_ QEL_GUARDED_BY(mu_) = false;
  wire::SharedBytes buffer_ QEL_GUARDED_BY(mu_);  // `total_` bytes, this the only handle
  std::size_t joined_ QEL_GUARDED_BY(mu_) = 0;    // bytes [0, joined_) are in place
  std::map<std::size_t, std::size_t> ahead_ QEL_GUARDED_BY(mu_);  // offset → length, in place past joined_
};

}  // namespace qel::redex
