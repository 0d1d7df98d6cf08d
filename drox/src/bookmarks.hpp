#pragma once
// The operator's bookmarked clusters, as the cluster picker lists them.

#include <optional>
#include <string>

namespace qel::drox {

struct Bookmark {
  std::string name;
  std::string endpoint;
  std::optional<std::string> default_identity;
  bool pinned = false;
  friend bool operator==(const Bookmark&, const Bookmark&) = default;
};

}  // namespace qel::drox
