#pragma once
// The node's fold handler registry: one handler per fold kind, records dispatched by the kind
// that prefixes them.
//
// A record begins with its kind as an unsigned LEB128 varint of at most three bytes whose third
// byte is at most 3 (so a kind never exceeds 0xFFFF); redundant continuation bytes are accepted
// here, the handler's signature check decides about them. `dispatch` fails with MissingKind for
// an empty record or a truncated or too large prefix, with UnknownKind (carrying the kind) when
// no handler owns the kind, and otherwise returns the handler's result unchanged.
//
// Thread-safe: a reader/writer lock guards the map. `dispatch` holds it only for the lookup, so a
// handler may dispatch in turn; `stats` holds it for the whole visit.

#include "src/adapter/qel/behavior/fold/fold_handler.hpp"
#include "wire/src/mutex.hpp"
#include "wire/src/thread_annotations.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

namespace qel::mesh {

// The kind prefix of a record, or nothing when the record is empty or the prefix is truncated or
// too large.
std::optional<uint16_t> decode_fold_kind(std::span<const uint8_t> record);

class FoldRegistry {
 public:
  FoldRegistry() = default;
  FoldRegistry(const FoldRegistry&) = delete;
  FoldRegistry& operator=(const FoldRegistry&) = delete;

  // Registers `handler` under its kind; refuses (returns false) a kind that already has one.
  bool register_handler(std::shared_ptr<fold::FoldHandler> handler);

  fold::FoldResult dispatch(std::span<const uint8_t> record, const identity::EntityId& sender) const;

  // Every handler's statistics, in ascending kind order.
  std::vector<fold::FoldStats> stats() const;

  size_t size() const;

 private:
  mutable wire::SharedMutex mu_;
  std::map<uint16_t, std::shared_ptr<fold::FoldHandler>> handlers_ QEL_GUARDED_BY(mu_);
};

}  // namespace qel::mesh
