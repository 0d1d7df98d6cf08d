#pragma once
// The display text of an operating-system error number: its description and the number, as in
// "No such file or directory (os error 2)". Thread-safe.

#include <string>

namespace qel::wire {

std::string os_error_text(int err);

}  // namespace qel::wire
