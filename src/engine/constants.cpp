#include "engine/constants.hpp"

namespace engine {

std::size_t constants::start(kind what, std::uintptr_t key) const noexcept {
    const std::uintptr_t mixed =
        (key ^ (key >> 17) ^ static_cast<std::uintptr_t>(what)) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(mixed >> 7) & (slots_.size() - 1);
}

PyObject* constants::find(kind what, std::uintptr_t key) const noexcept {
    if (slots_.empty()) {
        return nullptr;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = start(what, key);; i = (i + 1) & mask) {
        const slot& s = slots_[i];
        if (s.what == kind::none) {
            return nullptr;
        }
        if (s.what == what && s.key == key) {
            return s.value;
        }
    }
}

PyObject* constants::keep(kind what, std::uintptr_t key, PyObject* value) {
    py::object owned = py::steal(value);
    if (2 * (count_ + 1) > slots_.size()) {
        std::vector<slot> old(slots_.empty() ? 256 : 2 * slots_.size());
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const slot& s : old) {
            if (s.what != kind::none) {
                std::size_t i = start(s.what, s.key);
                while (slots_[i].what != kind::none) {
                    i = (i + 1) & mask;
                }
                slots_[i] = s;
            }
        }
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = start(what, key);
    while (slots_[i].what != kind::none) {
        i = (i + 1) & mask;
    }
    slots_[i] = slot{key, what, owned.release()};
    ++count_;
    return slots_[i].value;
}

PyObject* constants::text(const char* utf8) {
    const auto key = reinterpret_cast<std::uintptr_t>(utf8);
    PyObject* found = find(kind::text, key);
    return found != nullptr ? found : keep(kind::text, key, PyUnicode_InternFromString(utf8));
}

PyObject* constants::name(const char* utf8) {
    const auto key = reinterpret_cast<std::uintptr_t>(utf8);
    PyObject* found = find(kind::name, key);
    return found != nullptr ? found : keep(kind::name, key, PyUnicode_InternFromString(utf8));
}

PyObject* constants::number(long value) {
    const auto key = static_cast<std::uintptr_t>(value);
    PyObject* found = find(kind::number, key);
    return found != nullptr ? found : keep(kind::number, key, PyLong_FromLong(value));
}

PyObject* constants::slice_to(long stop) {
    const auto key = static_cast<std::uintptr_t>(stop);
    PyObject* found = find(kind::slice, key);
    if (found != nullptr) {
        return found;
    }
    PyObject* end = number(stop);
    return keep(kind::slice, key, PySlice_New(nullptr, end, nullptr));
}

PyObject* constants::names(const char* const* keywords, std::size_t count) {
    const auto key = reinterpret_cast<std::uintptr_t>(keywords);
    PyObject* found = find(kind::names, key);
    if (found != nullptr) {
        return found;
    }
    py::object tuple = py::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
    for (std::size_t i = 0; i < count; ++i) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), Py_NewRef(name(keywords[i])));
    }
    if (merged_ == nullptr) {
        merged_ = py::check(PyDict_New());
    }
    PyObject* same = nullptr;
    py::check_status(PyDict_SetDefaultRef(merged_, tuple.get(), tuple.get(), &same));
    return keep(kind::names, key, same);
}

void constants::clear() noexcept {
    for (slot& s : slots_) {
        Py_CLEAR(s.value);
        s.what = kind::none;
    }
    count_ = 0;
    Py_CLEAR(merged_);
}

}  // namespace engine
