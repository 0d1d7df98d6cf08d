#pragma once
// The console's open modal: which box is over the pages and tabs, with what it holds. At most one
// is open (`App::modal`); opening one replaces (and drops) the one before. Payloads are copies, so
// a tick replacing the state copy never invalidates an open modal.
//
// `modal_kind` numbers the boxes as one word: 0 to 15 a confirmation (by verb), 16 help, 17 the
// pick-node picker, 18 the parameter box, 19 the cluster picker, 20 blob detail, 21 the export
// result.

#include "drox/src/action_record.hpp"
#include "drox/src/bookmarks.hpp"
#include "src/adapter/qel/dataforts/blob/mesh_blob_adapter.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qel::drox {

enum class PickMode : uint8_t { Evict, Cutover };

struct HelpModal {
  friend bool operator==(const HelpModal&, const HelpModal&) = default;
};

struct PickNodeModal {
  PickMode mode = PickMode::Evict;
  uint64_t chain = 0;
  uint64_t cursor = 0;
  friend bool operator==(const PickNodeModal&, const PickNodeModal&) = default;
};

// A drain window's node: its text as the prompt shows it and its id.
struct ParamTarget {
  std::string text;
  uint64_t node = 0;
  friend bool operator==(const ParamTarget&, const ParamTarget&) = default;
};

// The duration box: the freeze TTL (no target) or a node's drain window.
struct ParamInputModal {
  inline static constexpr std::size_t kMaxChars = 32;
  std::string text;  // at most kMaxChars characters
  std::optional<ParamTarget> target;
  std::optional<std::string> error;
  friend bool operator==(const ParamInputModal&, const ParamInputModal&) = default;
};

struct BlobDetailModal {
  dataforts::BlobRow row;
  std::string host_label = "local";
  uint64_t host = 0;  // the local node id
  friend bool operator==(const BlobDetailModal&, const BlobDetailModal&) = default;
};

// The cluster picker: the bookmarked clusters in picker order (row 0, "local", is not among them).
struct ClusterPickerModal {
  std::vector<Bookmark> rows;
  uint64_t cursor = 0;
  friend bool operator==(const ClusterPickerModal&, const ClusterPickerModal&) = default;
};

// An export's outcome: the file written and its row count, or the error.
struct ExportResultModal {
  std::string tab;  // "LOGS", "AUDIT", "BLOBS" or "FAILURES"
  std::string path;
  uint64_t rows = 0;
  std::optional<std::string> error;  // present: the export failed
  friend bool operator==(const ExportResultModal&, const ExportResultModal&) = default;
};

// A confirmation is the staged verb's record (its kind is the verb's number).
using Modal = std::variant<HelpModal, PickNodeModal, ParamInputModal, BlobDetailModal, ActionRecord,
                           ClusterPickerModal, ExportResultModal>;

uint64_t modal_kind(const Modal& modal);

}  // namespace qel::drox
