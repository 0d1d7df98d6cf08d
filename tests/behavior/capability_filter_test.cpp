// A channel's capability filter against a tag set: required tags by shape and fields, the
// separator of a value aside.
#include "src/adapter/qel/behavior/capability_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::behavior {
inline namespace QEL_TEST_LOCAL {

TagSet tags_of(const std::vector<std::string>& texts) {
  TagSet set;
  for (const auto& t : texts) set.insert(*Tag::parse(t));
  return set;
}

TEST(CapabilityFilterMatches, RequiredTags) {
  struct Case {
    std::vector<std::string> required;
    std::vector<std::string> tags;
    bool matches;
  };
  const Case cases[] = {
      {{}, {}, true},  // an empty filter matches an empty set
      {{""}, {"hardware.gpu", "x"}, false},  // the empty text never matches
      {{"hardware.gpu=1"}, {"hardware.gpu:1"}, true},
      {{"hardware.gpu=1"}, {"hardware.gpu=2"}, false},
      {{"hardware.gpu"}, {"hardware.gpu=1"}, false},
      {{"hardware.gpu=1"}, {"hardware.gpu"}, false},
      {{"hardware.gpu"}, {"software.gpu"}, false},
      {{"heat:hot"}, {"heat:hot"}, true},
      {{"heat:hot"}, {"heat:cold", "scope:hot"}, false},
      {{"edge"}, {"edge", "hardware.gpu"}, true},
      {{"edge", "hardware.gpu"}, {"edge"}, false},
      {{"edge", "hardware.gpu"}, {"hardware.gpu", "edge", "x"}, true},
  };
  for (const auto& c : cases) {
    channel::CapabilityFilter f{c.required};
    EXPECT_EQ(capability_filter_matches(f, tags_of(c.tags)), c.matches)
        << "required " << ::testing::PrintToString(c.required) << " in " << ::testing::PrintToString(c.tags);
  }
}

}  // namespace
}  // namespace qel::behavior
