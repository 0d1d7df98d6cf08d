#pragma once
// Tag sets for the capability tests: the set the texts parse to (each text must parse).

#include "src/adapter/qel/behavior/tag.hpp"

#include <string>
#include <vector>

namespace qel::test {

inline behavior::TagSet tags_of(const std::vector<std::string>& texts) {
  behavior::TagSet set;
  for (const auto& t : texts) set.insert(*behavior::Tag::parse(t));
  return set;
}

}  // namespace qel::test
