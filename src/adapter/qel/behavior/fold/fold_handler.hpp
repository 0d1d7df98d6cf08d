#pragma once
// The interface every fold implements, and the values it returns.
//
// A fold handler owns the table of one fold kind. `handle` takes one whole record (its leading
// kind varint included) and the sender's entity id, and folds it into the table or refuses it;
// `stats` reports the table's counters. Handlers are shared, polymorphic objects called from the
// node's packet-processing tasks on any thread at once: implementations are thread-safe.

#include "src/adapter/qel/identity/entity_id.hpp"
#include "wire/src/codec/record.hpp"
#include "wire/src/error_text.hpp"
#include "wire/src/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qel::fold {

enum class FoldOutcome : uint8_t {
  Inserted = 0,  // a new entry was stored
  Replaced = 1,  // a stored entry was replaced
  Rejected = 2,  // valid and signed, but a freshness or fold rule refused it; nothing changed
};

std::string_view outcome_name(FoldOutcome outcome);

struct FoldError {
  enum class Kind : uint8_t {
    Decode = 0,             // `decode`
    BadSignatureLength = 1, // `len`
    UnsignedRecord = 2,
    BadSignature = 3,
    BadPublicKey = 4,
    PublisherMismatch = 5,  // `claimed`, `derived`
    KindMismatch = 6,       // `got`, `expected`
    InvalidGeneration = 7,  // `generation` (always 0), `publisher`
    MissingKind = 8,        // raised by the registry: empty record or malformed kind varint
    UnknownKind = 9,        // raised by the registry: `kind`
  };

  Kind kind = Kind::MissingKind;
  std::optional<wire::RecordError> decode;
  uint64_t len = 0;
  uint64_t claimed = 0;
  uint64_t derived = 0;
  uint16_t got = 0;
  uint16_t expected = 0;
  uint64_t generation = 0;
  uint64_t publisher = 0;
  uint16_t unknown_kind = 0;

  static FoldError missing_kind() { return FoldError{.kind = Kind::MissingKind}; }
  static FoldError unknown(uint16_t k) { return FoldError{.kind = Kind::UnknownKind, .unknown_kind = k}; }

  uint8_t code() const { return static_cast<uint8_t>(kind); }
  std::string text() const;
  friend bool operator==(const FoldError&, const FoldError&) = default;
};

// One handler's statistics row.
struct FoldStats {
  std::string name;  // "fold:cap:", "fold:res:", "fold:island:"
  uint64_t live = 0;
  uint64_t inserted = 0;
  uint64_t replaced = 0;
  uint64_t rejected = 0;
  uint64_t total = 0;  // inserted + replaced + rejected, wrapping
  uint64_t expired = 0;
  std::array<uint64_t, 4> reserved{};
  uint16_t kind = 0;
  bool subscriber_attached = false;

  friend bool operator==(const FoldStats&, const FoldStats&) = default;
};

using FoldResult = Result<FoldOutcome, FoldError>;

class FoldHandler {
 public:
  virtual ~FoldHandler() = default;
  virtual uint16_t kind() const = 0;
  virtual FoldResult handle(std::span<const uint8_t> record, const identity::EntityId& sender) = 0;
  virtual FoldStats stats() const = 0;
};

}  // namespace qel::fold
