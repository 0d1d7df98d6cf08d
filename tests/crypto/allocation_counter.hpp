#pragma once
// The crypto test executable replaces the global operator new with one that counts, so claims that
// something allocates nothing are checked rather than assumed.

#include <cstddef>

namespace qel::wire::testing {

// Allocations through operator new made by the calling thread so far.
std::size_t allocations_on_this_thread();

}  // namespace qel::wire::testing
