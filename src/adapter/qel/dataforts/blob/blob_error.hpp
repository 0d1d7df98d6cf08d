#pragma once
// The blob store's error: one variant per failure, each with its display text (hashes always as
// 64 lowercase hex digits).

#include "wire/src/error_text.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace qel::dataforts {

using BlobHash = std::array<uint8_t, 32>;

struct BlobError {
  // The order is fixed.
  enum class Kind : uint8_t {
    HashMismatch = 0,          // "blob hash mismatch (expected {}, got {})"
    SchemeNotSupported = 1,    // "blob scheme not supported: {}"
    NotFound = 2,              // "blob not found: {}"
    Backend = 3,               // "blob backend error: {}"
    Cancelled = 4,             // "blob fetch cancelled"
    RefVersion = 5,            // "blob ref version {} not supported"
    RefDecode = 6,             // "blob ref decode failed: {}"
    AdapterNotConfigured = 7,  // "blob adapter not configured: channel's RedexFileConfig has no blob_adapter_id"
    AdapterNotRegistered = 8,  // "blob adapter \"{}\" not registered"
    OpUnauthorized = 9,        // "blob op unauthorized: {}"
    ChunkTooShort = 10,        // "blob chunk {} too short: requested bytes [{}, {}); backend returned {} bytes"
  };

  Kind kind = Kind::Backend;
  std::string detail;  // the text of the text variants
  BlobHash expected{};  // HashMismatch; ChunkTooShort: the chunk
  BlobHash got{};       // HashMismatch
  uint64_t start = 0;   // ChunkTooShort
  uint64_t end = 0;
  uint64_t returned = 0;
  uint8_t version = 0;  // RefVersion

  static BlobError hash_mismatch(const BlobHash& expected, const BlobHash& got) {
    BlobError e{Kind::HashMismatch};
    e.expected = expected;
    e.got = got;
    return e;
  }
  static BlobError not_found(std::string what) { return {Kind::NotFound, std::move(what)}; }
  static BlobError backend(std::string what) { return {Kind::Backend, std::move(what)}; }

  std::string text() const;
  friend bool operator==(const BlobError&, const BlobError&) = default;
};

// "mesh://" and the hash as 64 lowercase hex digits: how a blob is shown to users.
std::string blob_uri(const BlobHash& hash);

}  // namespace qel::dataforts
