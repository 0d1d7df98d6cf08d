#pragma once
// The operator verbs' names ("restart_all_daemons", "cordon", ...), as the status texts and the
// runtime's admin commands spell them.

#include "drox/src/action_record.hpp"

#include <string_view>

namespace qel::drox {

std::string_view verb_name(OperatorVerb verb);

}  // namespace qel::drox
