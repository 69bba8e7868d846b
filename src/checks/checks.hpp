// The check groups, in the order the script runs them. Each group is a straight run of
// statements, every one tagged with its source line.
#pragma once

#include "engine/script.hpp"

namespace checks {

using namespace engine::literals;

// Every check group, each to its end, in order (lines 53 to 219).
void run_all(engine::script& s);

void source_checks(engine::script& s);       // lines 53 to 87
void bind_recorded_leak(engine::script& s);  // lines 57 and 64, inside the source checks
void extraction_checks(engine::script& s);   // lines 89 to 129
void markup_checks(engine::script& s);       // lines 132 to 157
void recovery_b_a(engine::script& s);        // lines 160 to 170
void recovery_c_d(engine::script& s);        // lines 173 to 186
void recovery_e_f(engine::script& s);        // lines 189 to 199
void regression_checks(engine::script& s);   // lines 201 to 219

}  // namespace checks
