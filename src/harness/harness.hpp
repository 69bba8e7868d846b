// The check recorder, the end of the run and the version helper: the script's own
// functions and report lines.
#pragma once

#include "engine/script.hpp"

namespace harness {

using namespace engine::literals;

// `check(name, cond, detail="")`: counts one result in PASS or FAIL and prints its line.
py::object make_check(engine::script& s);

// `_ver_tuple(v)`: a version value as a tuple of integers, (0, 0, 0) when unreadable.
py::object make_ver_tuple(engine::script& s);

// The closing rule, the result line, the verdict line and `sys.exit` (lines 221 to 224).
// Returns false, with the exception pending, when `sys.exit` raised (as it does unless it
// was replaced): the normal end of a run is not worth a C++ exception.
[[nodiscard]] bool end_of_run(engine::script& s);

}  // namespace harness
