// The second unit of the constants probe: the same literals as probe.cpp, written again.
#include "probe.hpp"

namespace probe {

using namespace engine::literals;

py::object other_unit(engine::constants& c) {
    return py::steal(PyTuple_Pack(4, c.text("ab"_t), c.text("probe"_t), c.name("first"_id),
                                  c.get(engine::names_constant<"first", "second">::slot)));
}

}  // namespace probe
