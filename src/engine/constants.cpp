#include "engine/constants.hpp"

namespace engine {
namespace {

// The constants kept for the process, the last made first, linked as a run's are. Made by
// the run that goes on and released when the interpreter ends, never at once.
constant_slot* last_kept = nullptr;

}  // namespace

PyObject* constants::make(constant_slot& slot) {
    PyObject* made = slot.make(*this);
    if (made == nullptr) {
        throw py::error{};
    }
    slot.value = made;
    constant_slot*& last = slot.kept ? last_kept : last_made_;
    slot.made_before = last;
    last = &slot;
    return made;
}

void release_kept_constants() noexcept {
    while (constant_slot* slot = last_kept) {
        last_kept = slot->made_before;
        slot->made_before = nullptr;
        Py_CLEAR(slot->value);
    }
}

void constants::clear() noexcept {
    while (constant_slot* slot = last_made_) {
        last_made_ = slot->made_before;
        slot->made_before = nullptr;
        Py_CLEAR(slot->value);
    }
}

}  // namespace engine
