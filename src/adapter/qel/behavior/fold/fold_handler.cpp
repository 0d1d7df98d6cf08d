/*
 * Renders fold outcomes and errors as text. Each error kind formats only the fields that its kind
 * fills in.
 */
#include "src/adapter/qel/behavior/fold/fold_handler.hpp"

#include <fmt/format.h>

namespace qel::fold {

std::string_view outcome_name(FoldOutcome outcome) {
  switch (outcome) {
    case FoldOutcome::Inserted:
      return "inserted";
    case FoldOutcome::Replaced:
      return "replaced";
    case FoldOutcome::Rejected:
      return "rejected";
  }
  // Reached only for a value outside the enumerators, such as one cast from a raw byte.
  return "unknown";
}

std::string FoldError::text() const {
  switch (kind) {
    case Kind::Decode:
      // A Decode error built without its RecordError still prints, as "malformed".
      return fmt::format("fold record decode: {}", decode ? decode->text() : std::string("malformed"));
    case Kind::BadSignatureLength:
      return fmt::format("fold signature must be 64 bytes, got {}", len);
    case Kind::UnsignedRecord:
      return "fold record is unsigned";
    case Kind::BadSignature:
      return "fold signature invalid";
    case Kind::BadPublicKey:
      return "fold sender key is not a valid ed25519 public key";
    case Kind::PublisherMismatch:
      // Node ids print in hex with a 0x prefix through {:#x}.
      return fmt::format("fold publisher {:#x} does not match sender {:#x}", claimed, derived);
    case Kind::KindMismatch:
      return fmt::format("fold kind {} sent to the handler of kind {}", got, expected);
    case Kind::InvalidGeneration:
      return fmt::format("fold generation {} from publisher {:#x} is invalid", generation, publisher);
    case Kind::MissingKind:
      return "fold record has no valid kind";
    case Kind::UnknownKind:
      return fmt::format("no fold handler for kind {}", unknown_kind);
  }
  // The same fallback applies to a kind outside the enum.
  return "fold error";
}

}  // namespace qel::fold
