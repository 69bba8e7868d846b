// The constants probe's two units meet here.
#pragma once

#include "engine/constants.hpp"

namespace probe {

// ("ab"_t, "probe"_t, "first"_id, the keyword names ("first", "second")) as the second unit names
// them.
py::object other_unit(engine::constants& c);

}  // namespace probe
