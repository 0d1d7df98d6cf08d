/*
 * Decodes the varint kind prefix of a fold record and hands the record to the one handler
 * registered for that kind, with a reader/writer lock that `register_handler` takes exclusively
 * and the lookups take shared. `dispatch` copies the handler's shared pointer under the lock and
 * calls it after releasing the lock, so the handler runs unlocked.
 */
#include "src/adapter/qel/mesh/delivery/fold_registry.hpp"

#include "wire/src/mutex.hpp"

#include <mutex>

namespace qel::mesh {

std::optional<uint16_t> decode_fold_kind(std::span<const uint8_t> record) {
  if (record.empty()) return std::nullopt;
  const uint32_t b0 = record[0];
  if (b0 < 0x80) return static_cast<uint16_t>(b0);
  if (record.size() < 2) return std::nullopt;
  const uint32_t b1 = record[1];
  // Two bytes hold seven bits each, low group first: 0x81 0x01 gives 0x01 | 0x01 << 7 = 129.
  if (b1 < 0x80) return static_cast<uint16_t>((b0 & 0x7F) | (b1 & 0x7F) << 7);
  if (record.size() < 3) return std::nullopt;
  const uint32_t b2 = record[2];
  // A third byte above 3 would carry bit 16 (4 << 14 = 65536), past a uint16_t; 0xFF 0xFF 0x03
  // gives the largest kind, 65535.
  if (b2 > 3) return std::nullopt;
  return static_cast<uint16_t>((b0 & 0x7F) | (b1 & 0x7F) << 7 | b2 << 14);
}

bool FoldRegistry::register_handler(std::shared_ptr<fold::FoldHandler> handler) {
  // `handler` must not be null: its kind is read before the lock is taken.
  const uint16_t kind = handler->kind();
  wire::MutexLock lock(mu_);
  // `emplace` inserts nothing for a kind already taken, so the first registration stays and
  // `.second` is false.
  return handlers_.emplace(kind, std::move(handler)).second;
}

fold::FoldResult FoldRegistry::dispatch(std::span<const uint8_t> record, const identity::EntityId& sender) const {
  const auto kind = decode_fold_kind(record);
  if (!kind) return fold::FoldResult(Err{fold::FoldError::missing_kind()});
  std::shared_ptr<fold::FoldHandler> handler;
  {
    wire::ReaderLock lock(mu_);
    if (auto it = handlers_.find(*kind); it != handlers_.end()) handler = it->second;
  }
  if (!handler) return fold::FoldResult(Err{fold::FoldError::unknown(*kind)});
  return handler->handle(record, sender);
}

std::vector<fold::FoldStats> FoldRegistry::stats() const {
  wire::ReaderLock lock(mu_);
  std::vector<fold::FoldStats> rows;
  rows.reserve(handlers_.size());
  for (const auto& [kind, handler] : handlers_) rows.push_back(handler->stats());
  return rows;
}

size_t FoldRegistry::size() const {
  wire::ReaderLock lock(mu_);
  return handlers_.size();
}

}  // namespace qel::mesh
