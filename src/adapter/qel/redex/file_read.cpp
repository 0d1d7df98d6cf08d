// Reading events back out of a file, and moving a memory file forward.

#include "src/adapter/qel/redex/redex_file.hpp"

#include "wire/src/mutex.hpp"
#include "wire/src/saturating.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::redex {
namespace {

using wire::saturating_add;

uint64_t payload_len(const IndexEntry& e) { return e.is_inline() ? 8 : e.len; }

}  // namespace

std::vector<RedexEvent> RedexFile::read_range(uint64_t start, uint64_t end) {
  std::vector<RedexEvent> out;
  if (start >= end) return out;
  wire::MutexLock lock(mu_);
  const std::size_t lo = lower_bound_seq(index_, start);
  const std::size_t hi = lower_bound_seq(index_, end);
  for (std::size_t i = lo; i < hi; ++i) {
    if (auto event = heap_.read(index_[i])) out.push_back(std::move(*event));
  }
  return out;
}

SyncAnswer RedexFile::read_sync_range(const SyncRequest& request, const wire::ChannelId& channel) {
  const auto refuse = [&](RefusalReason reason, uint64_t first_retained, std::string text) {
    return SyncAnswer(SyncRefusal{std::move(text), channel, request.since_seq, first_retained, request.request_id, reason});
  };

  wire::MutexLock lock(mu_);
  const uint64_t first_retained = index_.empty() ? 0 : index_.front().seq;
  if (request.channel != channel) {
    return refuse(RefusalReason::ChannelMismatch, first_retained,
                  fmt::format("channel mismatch: request {} vs expected {}", request.channel.text(), channel.text()));
  }
  const uint64_t n = next_seq_.load();
  if (request.since_seq >= n) {
    return SyncAnswer(SyncResponse{{}, channel, request.since_seq, first_retained, request.request_id});
  }

  uint64_t budget = request.max_bytes;
  if (budget == 0 || budget > kSyncDefaultBudget) budget = kSyncDefaultBudget;
  if (request.traffic_class == kBackgroundClass) budget = std::min(budget, kSyncBackgroundBudget);

  // Select by the index alone, so a large file costs only the entries that fit the budget. The
  // selection also ends before a gap in the sequences (recovery cuts a corrupt record out of the
  // middle of a channel): the follower refuses a batch that is not one run.
  const std::size_t lo = lower_bound_seq(index_, request.since_seq);
  const std::size_t hi = lower_bound_seq(index_, n);
  std::size_t selected_end = lo;
  uint64_t cost = 0;
  for (std::size_t i = lo; i < hi; ++i) {
    if (i > lo && index_[i].seq != index_[i - 1].seq + 1) break;
    const uint64_t next_cost = saturating_add(cost, payload_len(index_[i]) + kSyncEntryOverhead);
    if (i > lo && next_cost > budget) break;
    cost = next_cost;
    selected_end = i + 1;
  }
  if (lo == selected_end) {
    return refuse(RefusalReason::OutOfRange, first_retained,
                  fmt::format("since_seq {} below first retained event", request.since_seq));
  }

  // Read in order and stop before the first entry that fails its checksum: a batch with a hole in
  // it would be refused by the follower, which would then ask for the same batch again.
  std::vector<RedexEvent> events;
  events.reserve(selected_end - lo);
  for (std::size_t i = lo; i < selected_end; ++i) {
    auto event = heap_.read(index_[i]);
    if (!event) break;
    events.push_back(std::move(*event));
  }
  if (events.empty()) {
    corrupt_refusals_.fetch_add(1);
    return refuse(RefusalReason::Corrupt, first_retained,
                  fmt::format("event at seq {} failed its checksum", index_[lo].seq));
  }
  const uint64_t first_cost = events.front().payload.size() + kSyncEntryOverhead;
  if (first_cost > kSyncHardCeiling) {
    return refuse(RefusalReason::TooLarge, events.front().seq,
                  fmt::format("event at seq {} exceeds hard ceiling ({} bytes > {})", events.front().seq, first_cost,
                              kSyncHardCeiling));
  }

  SyncResponse response{{}, channel, events.front().seq, first_retained, request.request_id};
  uint64_t running = 0;
  for (auto& event : events) {
    const uint64_t next_running = saturating_add(running, event.payload.size() + kSyncEntryOverhead);
    if (!response.entries.empty() && next_running > budget) break;
    running = next_running;
    response.entries.push_back({event.seq, std::move(event.payload)});
  }
  return SyncAnswer(std::move(response));
}

Status<RedexError> RedexFile::skip_to(uint64_t target) {
  if (closed()) return RedexError::closed();
  if (disk_) return RedexError::channel("skip_to not supported on persistent files in v1");
  wire::MutexLock lock(mu_);
  if (target <= next_seq_.load()) return Unit{};
  const std::size_t keep_from = lower_bound_seq(index_, target);
  digest_base_ = running_digest_locked(keep_from);
  digests_.erase(digests_.begin(), digests_.begin() + static_cast<std::ptrdiff_t>(keep_from));
  index_.erase(index_.begin(), index_.begin() + static_cast<std::ptrdiff_t>(keep_from));
  timestamps_.erase(timestamps_.begin(), timestamps_.begin() + static_cast<std::ptrdiff_t>(keep_from));
  const auto heap_entry = std::find_if(index_.begin(), index_.end(), [](const IndexEntry& e) { return !e.is_inline(); });
  heap_.trim_to(heap_entry != index_.end() ? heap_entry->offset : heap_.end());
  next_seq_.store(target);
  return Unit{};
}

}  // namespace qel::redex
