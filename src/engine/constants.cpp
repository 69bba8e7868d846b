#include "engine/constants.hpp"

#include <cstring>

namespace engine {
namespace {

// Room for the constants of a whole run without growing.
constexpr std::size_t initial_slots = 512;

std::size_t start(std::uintptr_t key, std::size_t mask) noexcept {
    return static_cast<std::size_t>((key ^ (key >> 17)) * 0x9E3779B97F4A7C15ULL >> 7) & mask;
}

// Texts that differ mostly differ in their size or in their first or last bytes.
std::uintptr_t text_hash(const char* utf8, std::size_t size) noexcept {
    const std::size_t part = size < 8 ? size : 8;
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::memcpy(&head, utf8, part);
    std::memcpy(&tail, utf8 + (size - part), part);
    return (size * 0x9E3779B97F4A7C15ULL) ^ head ^ (tail * 31);
}

}  // namespace

PyObject* constants::find(std::uintptr_t key) const noexcept {
    if (slots_.empty()) {
        return nullptr;
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = start(key, mask);; i = (i + 1) & mask) {
        const slot& s = slots_[i];
        if (s.key == key) {
            return s.value;
        }
        if (s.key == 0) {
            return nullptr;
        }
    }
}

void constants::make_room() {
    if (2 * (count_ + 1) <= slots_.size()) {
        return;
    }
    std::vector<slot> old(slots_.empty() ? initial_slots : 2 * slots_.size());
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const slot& s : old) {
        if (s.key != 0) {
            std::size_t i = start(s.key, mask);
            while (slots_[i].key != 0) {
                i = (i + 1) & mask;
            }
            slots_[i] = s;
        }
    }
}

PyObject* constants::keep(std::uintptr_t key, PyObject* value) {
    if (value == nullptr) {
        throw py::error{};
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = start(key, mask);
    while (slots_[i].key != 0) {
        i = (i + 1) & mask;
    }
    slots_[i] = slot{key, value};
    ++count_;
    return value;
}

PyObject* constants::merged_text(const char* utf8) {
    const std::size_t size = std::strlen(utf8);
    if (2 * (text_count_ + 1) > texts_.size()) {
        std::vector<text_entry> old(texts_.empty() ? initial_slots / 2 : 2 * texts_.size());
        old.swap(texts_);
        const std::size_t mask = texts_.size() - 1;
        for (const text_entry& e : old) {
            if (e.utf8 != nullptr) {
                std::size_t i = start(text_hash(e.utf8, e.size), mask);
                while (texts_[i].utf8 != nullptr) {
                    i = (i + 1) & mask;
                }
                texts_[i] = e;
            }
        }
    }
    const std::size_t mask = texts_.size() - 1;
    std::size_t i = start(text_hash(utf8, size), mask);
    for (; texts_[i].utf8 != nullptr; i = (i + 1) & mask) {
        const text_entry& e = texts_[i];
        if (e.size == size && std::memcmp(e.utf8, utf8, size) == 0) {
            return Py_NewRef(e.value);
        }
    }
    PyObject* made = PyUnicode_FromStringAndSize(utf8, static_cast<Py_ssize_t>(size));
    if (made != nullptr) {
        texts_[i] = text_entry{utf8, size, made};
        ++text_count_;
    }
    return made;
}

PyObject* constants::merged_tuple(PyObject* tuple) {
    py::object made = py::steal(tuple);
    if (tuples_ == nullptr) {
        tuples_ = py::check(PyDict_New());
    }
    PyObject* same = nullptr;
    py::check_status(PyDict_SetDefaultRef(tuples_, made.get(), made.get(), &same));
    return same;
}

template <class Make>
PyObject* constants::lookup(std::uintptr_t key, Make&& make) {
    if (PyObject* found = find(key); found != nullptr) {
        return found;
    }
    // Room first: once the constant is made, keeping it cannot fail. What `make` keeps
    // of its own on the way takes little of the room, which stays at least half free.
    make_room();
    return keep(key, make());
}

PyObject* constants::text(const char* utf8) {
    return lookup(key_of(kind::text, reinterpret_cast<std::uintptr_t>(utf8)),
                  [&] { return merged_text(utf8); });
}

PyObject* constants::name(const char* utf8) {
    return lookup(key_of(kind::name, reinterpret_cast<std::uintptr_t>(utf8)),
                  [&] { return PyUnicode_InternFromString(utf8); });
}

PyObject* constants::number(long value) {
    return lookup(key_of(kind::number, static_cast<std::uintptr_t>(value)),
                  [&] { return PyLong_FromLong(value); });
}

PyObject* constants::slice_to(long stop) {
    return lookup(key_of(kind::slice, static_cast<std::uintptr_t>(stop)),
                  [&] { return PySlice_New(nullptr, number(stop), nullptr); });
}

PyObject* constants::names(const char* const* keywords, std::size_t count) {
    return lookup(key_of(kind::names, reinterpret_cast<std::uintptr_t>(keywords)), [&] {
        py::object tuple = py::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
        for (std::size_t i = 0; i < count; ++i) {
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), Py_NewRef(name(keywords[i])));
        }
        return merged_tuple(tuple.release());
    });
}

void constants::clear() noexcept {
    for (slot& s : slots_) {
        Py_CLEAR(s.value);
        s.key = 0;
    }
    count_ = 0;
    texts_.clear();
    text_count_ = 0;
    Py_CLEAR(tuples_);
}

}  // namespace engine
