#include "src/adapter/qel/redex/response_assembler.hpp"

#include "wire/src/mutex.hpp"

#include <cstring>

namespace qel::redex {

void ResponseAssembler::drop() {
  active_ = false;
  buffer_.reset();
  joined_ = 0;
  ahead_.clear();
}

ResponseAssembler::Added ResponseAssembler::add(uint64_t from, const ResponsePart& part,
                                                const std::function<bool(uint64_t, uint64_t)>& expected) {
  wire::MutexLock lock(mu_);
  const bool current = active_ && from == from_ && part.request_id == request_id_ && part.total == total_;
  if (!current) {
    if (part.total > max_total_ || !expected(from, part.request_id)) return {};
    drop();
    active_ = true;
    from_ = from;
    request_id_ = part.request_id;
    total_ = part.total;
    // Touched only as the parts fill it.
    buffer_ = wire::SharedBytes::allocate(part.total);
  }
  // A part lies within its total (the receive check); one that overlaps what is here already is
  // a copy or another cut, and not used.
  const std::size_t at = part.offset;
  const std::size_t end = at + part.bytes.size();
  if (at < joined_) return {};
  const auto next = ahead_.lower_bound(at);
  if (next != ahead_.end() && next->first < end) return {};
  if (next != ahead_.begin() && std::prev(next)->first + std::prev(next)->second > at) return {};
  if (at > joined_ && ahead_.size() >= kMaxPartsAhead) {
    // The part the joined bytes wait for is not coming.
    drop();
    return {};
  }
  std::memcpy(buffer_.mutable_span().data() + at, part.bytes.data(), part.bytes.size());
  if (at > joined_) {
    ahead_.emplace(at, part.bytes.size());
    return {true, std::nullopt};
  }
  joined_ = end;
  for (auto it = ahead_.begin(); it != ahead_.end() && it->first == joined_; it = ahead_.erase(it)) {
    joined_ += it->second;
  }
  if (joined_ < total_) return {true, std::nullopt};
  wire::SharedBytes whole = std::move(buffer_);
  drop();
  return {true, std::move(whole)};
}

std::size_t ResponseAssembler::held() const {
  wire::MutexLock lock(mu_);
  std::size_t n = joined_;
  for (const auto& [offset, length] : ahead_) n += length;
  return n;
}

}  // namespace qel::redex
