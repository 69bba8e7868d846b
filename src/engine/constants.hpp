// The constants of a run: texts, identifiers, integers, slices and tuples of keyword
// names, each made once per run when a statement first uses it.
//
// Equal constants are one object: identifiers are interned, and a new text or tuple of
// names is merged with an equal one made before (texts are compared as bytes, before any
// object is made), so that equal literals written in different units give the same
// object. Lookups are the hot path of every statement, so
// they go by the literal's address (or the number) through a small open-addressing table.
// The table holds only pointers to the objects, which live on the interpreter's heap and
// never move; a lookup hands out the object itself, never a reference into the table,
// which may grow.
#pragma once

#include "py/object.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {

class constants {
  public:
    constants() = default;
    constants(const constants&) = delete;
    constants& operator=(const constants&) = delete;
    ~constants() { clear(); }

    // Each gives a borrowed reference, valid until `clear`; throws `py::error`.
    PyObject* text(const char* utf8);  // a text
    PyObject* name(const char* utf8);  // an identifier
    PyObject* number(long value);      // an integer
    PyObject* slice_to(long stop);     // slice(None, stop)
    // The tuple of `count` keyword names at `keywords`.
    PyObject* names(const char* const* keywords, std::size_t count);

    // Drops every constant; the run is over.
    void clear() noexcept;

  private:
    // What a key stands for, in its low bits: the rest is the literal's address or the
    // number, shifted (user-space addresses and the numbers used leave the room).
    enum class kind : std::uint8_t { text = 1, name, number, slice, names };
    static constexpr unsigned kind_bits = 3;
    struct slot {
        std::uintptr_t key = 0;     // 0: free
        PyObject* value = nullptr;  // strong
    };

    static std::uintptr_t key_of(kind what, std::uintptr_t bits) noexcept {
        return (bits << kind_bits) | static_cast<std::uintptr_t>(what);
    }
    // The constant for `key`, made by `make` (a new reference, or null with an exception
    // pending) when there is none yet.
    template <class Make>
    PyObject* lookup(std::uintptr_t key, Make&& make);
    // The constant for `key`, or null when none was made yet.
    [[nodiscard]] PyObject* find(std::uintptr_t key) const noexcept;
    // Makes sure the table has room for one more constant (before it is made, so that
    // keeping it cannot fail).
    void make_room();
    // Keeps the new reference `value` for `key`; throws `py::error` when it is null.
    PyObject* keep(std::uintptr_t key, PyObject* value);
    // The text made before from equal bytes, or a new one (a new reference either way).
    PyObject* merged_text(const char* utf8);
    // The equal tuple made before, or `tuple` itself (a new reference either way).
    PyObject* merged_tuple(PyObject* tuple);

    // A text made, by its bytes: the literal it was made from, and its object (borrowed).
    struct text_entry {
        const char* utf8;
        std::size_t size;
        PyObject* value;
    };

    std::vector<slot> slots_;
    std::size_t count_ = 0;
    std::vector<text_entry> texts_;  // open addressing by a hash of size and ends; null: free
    std::size_t text_count_ = 0;
    PyObject* tuples_ = nullptr;  // strong: a dict of the tuples made, each its own value
};

}  // namespace engine
