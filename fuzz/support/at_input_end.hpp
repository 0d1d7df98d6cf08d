#pragma once
// Runs a reset when an input ends, however it ends, for the targets that keep a node across inputs.
//
// A kept node is made ready for the next input at the end of each one, not at its start: so what an
// input made is freed within it. libFuzzer takes an input that ends with more allocations than it
// started with for a possible leak and runs it again under a full leak check, which costs more
// than most inputs; a reset at the start frees the previous input's state instead, so an input that
// builds more than the one before it would look like a leak.
//
//   static Node* node = new Node();       // as ready as a reset leaves it
//   fuzzing::AtInputEnd ready{[&] { node->reset(); }};

#include <utility>

namespace qel::fuzzing {

template <typename F>
class AtInputEnd {
 public:
  explicit AtInputEnd(F f) : f_(std::move(f)) {}
  AtInputEnd(const AtInputEnd&) = delete;
  AtInputEnd& operator=(const AtInputEnd&) = delete;
  ~AtInputEnd() { f_(); }

 private:
  F f_;
};

}  // namespace qel::fuzzing
