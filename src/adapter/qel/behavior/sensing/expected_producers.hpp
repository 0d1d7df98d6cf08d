#pragma once
// Which serving node (by entity key) this node expects some streams from, at which interval and
// until when. The delivery receive path reads it; expired entries are removed by the sensing tick.
// The node creates it empty. Thread-safe: one mutex guards the map.

#include "src/adapter/qel/behavior/sensing/interest.hpp"
#include "wire/src/clock.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::sensing {

struct ProducerExpectation {
  Key32 entity_key{};
  Duration interval;
  MonoTime deadline{};  // the expectation holds while now < deadline
};

class ExpectedProducers {
 public:
  // The live expectation of the stream (name, interest key) at now, or none.
  std::optional<ProducerExpectation> live(const std::string& name, const Key32& interest_key, MonoTime now) const;
  bool is_live(const std::string& name, const Key32& interest_key, MonoTime now) const {
    return live(name, interest_key, now).has_value();
  }
  void insert(const std::string& name, const Key32& interest_key, ProducerExpectation expectation);
  // Removes the entries whose deadline has passed at now; returns how many.
  size_t remove_expired(MonoTime now);
  // Removes the entries whose deadline has passed at now and lists the (name, interest key) of
  // those that remain.
  std::vector<std::pair<std::string, Key32>> sweep(MonoTime now);

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, Key32>, ProducerExpectation> entries_;
};

}  // namespace qel::sensing
