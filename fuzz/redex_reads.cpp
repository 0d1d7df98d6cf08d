// Reads over channel files whose "idx" and "dat" hold arbitrary bytes: the index is whatever the
// records say (kept as far as their sequence numbers increase, as an open keeps them), so entries
// may point anywhere. Every read must stay inside the heap, return only payloads that match their
// checksum, and a sync answer must be a run of consecutive sequences within its budget.
//
// Input: u16 length of the "idx" part, then "idx", then "dat". The last byte of the input also
// picks the request's budget and class.

#include "src/adapter/qel/redex/redex_file.hpp"
#include "wire/src/codec/fixed.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

inline namespace QEL_TEST_LOCAL {

using namespace qel::redex;

const qel::wire::ChannelId kChan = qel::wire::channel_id_for("fuzz/reads");

void check_answer(const SyncAnswer& answer, uint64_t since, uint64_t budget) {
  if (const auto* r = std::get_if<SyncResponse>(&answer)) {
    uint64_t cost = 0;
    for (std::size_t i = 0; i < r->entries.size(); ++i) {
      const auto& e = r->entries[i];
      if (e.seq != r->start_seq + i) __builtin_trap();
      if (e.seq < since) __builtin_trap();
      cost += e.payload.size() + kSyncEntryOverhead;
      if (i > 0 && cost > budget) __builtin_trap();
    }
  }
}

}  // namespace QEL_TEST_LOCAL

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t idx_len = std::min<std::size_t>(qel::wire::load_le<uint16_t>(data), size - 2);
  const std::span<const uint8_t> idx(data + 2, idx_len);
  const std::span<const uint8_t> dat(data + 2 + idx_len, size - 2 - idx_len);

  PersistentState state;
  state.dat = qel::wire::SharedBytes::copy_of(dat);
  for (std::size_t at = 0; at + kIndexRecordLen <= idx.size(); at += kIndexRecordLen) {
    const IndexEntry e = decode_index_record(idx.data() + at);
    if (!state.index.empty() && e.seq <= state.index.back().seq) break;
    if (e.seq == UINT64_MAX) break;
    state.index.push_back(e);
  }
  state.timestamps.assign(state.index.size(), 0);
  state.next_seq = state.index.empty() ? 0 : state.index.back().seq + 1;
  const auto file =
      RedexFile::create_persistent(*qel::wire::validate_channel_name("fuzz/reads"), {}, std::move(state), nullptr);

  for (const auto& event : file->read_range(0, UINT64_MAX)) {
    const auto entry = event.entry();
    if (!entry.matches(event.payload.span())) __builtin_trap();
    if (!entry.is_inline() && event.payload.size() != entry.len) __builtin_trap();
  }

  const uint8_t pick = data[size - 1];
  const uint32_t max_bytes = static_cast<uint32_t>(pick) * 16;
  const uint8_t traffic_class = pick & 3;
  uint64_t budget = max_bytes == 0 ? kSyncDefaultBudget : max_bytes;
  if (traffic_class == kBackgroundClass) budget = std::min(budget, kSyncBackgroundBudget);
  const auto index = file->index_snapshot();
  std::vector<uint64_t> starts = {0, file->next_seq()};
  for (std::size_t i = 0; i < index.size() && i < 8; ++i) starts.push_back(index[i].seq);
  for (const uint64_t since : starts) {
    check_answer(file->read_sync_range({kChan, since, 1, max_bytes, traffic_class}, kChan), since, budget);
  }
  return 0;
}
