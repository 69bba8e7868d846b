#include "engine/constants.hpp"

namespace engine {

PyObject* constants::make(constant_slot& slot) {
    PyObject* made = slot.make(*this);
    if (made == nullptr) {
        throw py::error{};
    }
    slot.value = made;
    slot.made_before = last_made_;
    last_made_ = &slot;
    return made;
}

void constants::clear() noexcept {
    while (constant_slot* slot = last_made_) {
        last_made_ = slot->made_before;
        slot->made_before = nullptr;
        Py_CLEAR(slot->value);
    }
}

}  // namespace engine
