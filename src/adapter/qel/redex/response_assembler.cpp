#include "src/adapter/qel/redex/response_assembler.hpp"

#include "wire/src/mutex.hpp"

#include <algorithm>

namespace qel::redex {
namespace {

// Room taken at a response's first part: a whole batch at the request budget and more, so a batch
// joins without the buffer moving; a larger response grows from there with its parts.
constexpr std::size_t kReservedAtStart = 1 << 20;

}  // namespace

std::optional<std::vector<uint8_t>> ResponseAssembler::add(
    uint64_t from, const ResponsePart& part, const std::function<bool(uint64_t, uint64_t)>& expected) {
  wire::MutexLock lock(mu_);
  const auto drop = [&]() QEL_REQUIRES(mu_) {
    active_ = false;
    std::vector<uint8_t>().swap(bytes_);
  };
  if (part.offset == 0) {
    drop();
    if (part.total > max_total_ || !expected(from, part.request_id)) return std::nullopt;
    active_ = true;
    from_ = from;
    request_id_ = part.request_id;
    total_ = part.total;
    bytes_.reserve(std::min<std::size_t>(part.total, kReservedAtStart));
  } else if (!active_ || from != from_ || part.request_id != request_id_ || part.total != total_ ||
             part.offset != bytes_.size()) {
    // A part of another response, or one out of order: what was joined cannot complete.
    if (active_ && from == from_) drop();
    return std::nullopt;
  }
  bytes_.insert(bytes_.end(), part.bytes.begin(), part.bytes.end());
  if (bytes_.size() < total_) return std::nullopt;
  std::vector<uint8_t> whole = std::move(bytes_);
  drop();
  return whole;
}

std::size_t ResponseAssembler::held() const {
  wire::MutexLock lock(mu_);
  return bytes_.size();
}

}  // namespace qel::redex
