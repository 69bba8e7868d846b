// The check groups, in the order the script runs them.
#pragma once

#include "module/script.hpp"

namespace checks {

// Every check group, each to its end, in order (lines 53 to 219).
void run_all(module::script& s);

}  // namespace checks
