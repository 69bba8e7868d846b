// The constants of a run: texts, identifiers, slices and tuples (of keyword names, texts or
// integers), each named where a statement uses it and resolved when the module is built.
//
// A literal names its constant by a suffix: `"..."_t` is a text, `"..."_id` an identifier
// (interned, as the interpreter interns names). A text's UTF-8 is decoded when the module
// is compiled, into code units of the narrowest kind that holds its characters (one byte
// each for ASCII and Latin-1, two for the rest of the Basic Multilingual Plane, four
// beyond), so that making it at run time is one copy, with no decoding. Each distinct
// literal of a kind has one slot in the whole module: the slot is an inline variable of a
// template on the literal's bytes, which the linker keeps once, so equal literals written
// in different units are one slot and give one object. A use is a load and a test, with
// no lookup. Integers need no slot: the ones the statements use are among the
// interpreter's small integers, which are one object each for the whole process.
//
// A text, a slice and a tuple of texts or integers is the run's own: its slot holds it
// from the first use in a run until the run's constants are cleared, and the next run
// makes a new one. An identifier, and a tuple of identifiers, is interned once for the
// process: made on first use and kept until the interpreter ends, as the interpreter keeps
// the names of its own code, so that a run after the first makes none. (The interpreter
// interns them mortal: it offers no supported way to make a name immortal.)
//
// The slots are process-wide and belong to the one run that goes on: the module runs once
// at a time (one interpreter per process, and a module never runs twice at once).
#pragma once

#include "py/object.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace engine {

class constants;

// One constant of the run: its object once made, how to make it, and the constant made
// before it in this run (the run's constants form a list through their slots, so keeping
// one cannot fail).
struct constant_slot {
    PyObject* value = nullptr;  // strong; null until first used
    // A new reference, or null with an error pending. A tuple's items are constants of the
    // run too, which `run` gives (or throws `py::error` when one cannot be made).
    PyObject* (*make)(constants& run) = nullptr;
    constant_slot* made_before = nullptr;
    // Kept for the process: a name, or a tuple of names, is made on first use and kept
    // until the interpreter ends (`release_kept_constants`), as the interpreter keeps the
    // names of its code; every other constant is the run's own.
    bool kept = false;
};

// The bytes of a literal, as a template argument.
template <std::size_t N>
struct literal {
    char chars[N] = {};
    static constexpr std::size_t size = N - 1;  // without the closing null
    consteval literal(const char (&utf8)[N]) noexcept {
        for (std::size_t i = 0; i < N; ++i) {
            chars[i] = utf8[i];
        }
    }
};

// The code points of UTF-8 text, decoded at compile time: how many there are and the
// largest. Text that is not UTF-8 does not compile.
struct code_point_count {
    std::size_t count = 0;
    char32_t largest = 0;
};

// The code point that starts at `utf8[i]`, and its length in bytes.
consteval char32_t decode_one(const char* utf8, std::size_t size, std::size_t i,
                              std::size_t& length) {
    const auto byte = [&](std::size_t at) {
        if (at >= size) {
            throw "UTF-8 cut short";
        }
        return static_cast<unsigned char>(utf8[at]);
    };
    const unsigned char lead = byte(i);
    char32_t point = 0;
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        point = lead & 0x07;
    } else {
        throw "not UTF-8";
    }
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80) {
            throw "not UTF-8";
        }
        point = (point << 6) | (next & 0x3F);
    }
    constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < shortest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        throw "not UTF-8";
    }
    return point;
}

consteval code_point_count count_code_points(const char* utf8, std::size_t size) {
    code_point_count counted;
    for (std::size_t i = 0; i < size;) {
        std::size_t length = 0;
        const char32_t point = decode_one(utf8, size, i, length);
        counted.largest = point > counted.largest ? point : counted.largest;
        ++counted.count;
        i += length;
    }
    return counted;
}

// The code units of the narrowest kind for code points up to `Largest`.
template <char32_t Largest>
using code_unit_for = std::conditional_t<(Largest < 0x100), Py_UCS1,
                                         std::conditional_t<(Largest < 0x10000), Py_UCS2, Py_UCS4>>;

// UTF-8 text decoded at compile time into its code units, and its largest code point: what
// the interpreter needs to allocate the text in its final form. At least one unit, so that
// empty text has an array too.
template <class Unit, std::size_t Count>
struct code_units {
    Unit units[Count == 0 ? 1 : Count] = {};
    char32_t largest = 0;
    static constexpr std::size_t count = Count;
};

template <class Unit, std::size_t Count>
consteval code_units<Unit, Count> decode(const char* utf8, std::size_t size) {
    code_units<Unit, Count> decoded;
    std::size_t n = 0;
    for (std::size_t i = 0; i < size;) {
        std::size_t length = 0;
        const char32_t point = decode_one(utf8, size, i, length);
        decoded.units[n++] = static_cast<Unit>(point);
        decoded.largest = point > decoded.largest ? point : decoded.largest;
        i += length;
    }
    return decoded;
}

// The code units of a literal.
template <literal S>
struct decoded_literal {
    static constexpr code_point_count counted = count_code_points(S.chars, S.size);
    static constexpr auto value =
        decode<code_unit_for<counted.largest>, counted.count>(S.chars, S.size);
};

// Copies `Bytes` bytes, a size known when the module is compiled, as a row of copies of
// at most `copy_block` bytes each: the compiler makes each a few moves in place, so no
// copy calls memcpy (which the module resolves only on first use, py/error_path.hpp).
inline constexpr std::size_t copy_block = 256;

template <std::size_t Bytes, std::size_t... Block>
void copy_in_blocks(void* to, const void* from, std::index_sequence<Block...>) noexcept {
    auto* out = static_cast<unsigned char*>(to);
    const auto* in = static_cast<const unsigned char*>(from);
    constexpr std::size_t last = Bytes % copy_block == 0 ? copy_block : Bytes % copy_block;
    constexpr std::size_t blocks = sizeof...(Block);
    (__builtin_memcpy(out + Block * copy_block, in + Block * copy_block,
                      Block + 1 == blocks ? last : copy_block),
     ...);
}

// A new text of the code units `text`, allocated by the interpreter for its largest code
// point, which gives the narrowest form the interpreter's own constructors choose, with its
// units copied in: nothing is scanned or converted at run time.
template <class Units>
PyObject* text_of(const Units& text) noexcept {
    constexpr std::size_t bytes = Units::count * sizeof text.units[0];
    PyObject* made =
        PyUnicode_New(static_cast<Py_ssize_t>(Units::count), static_cast<Py_UCS4>(text.largest));
    if (made != nullptr) {
        copy_in_blocks<bytes>(PyUnicode_DATA(made), text.units,
                              std::make_index_sequence<(bytes + copy_block - 1) / copy_block>{});
    }
    return made;
}

// The constants named by one literal: a text and an identifier.
template <literal S>
struct text_constant {
    static PyObject* make(constants&) noexcept { return text_of(decoded_literal<S>::value); }
    static inline constant_slot slot{nullptr, &make, nullptr};
};
// A new reference to the interned text of the code units `text`: the interpreter's own
// object when it has one already.
template <class Units>
PyObject* name_of(const Units& text) noexcept {
    PyObject* made = text_of(text);
    if (made != nullptr) {
        PyUnicode_InternInPlace(&made);
    }
    return made;
}

template <literal S>
struct name_constant {
    static PyObject* make(constants&) noexcept { return name_of(decoded_literal<S>::value); }
    static inline constant_slot slot{nullptr, &make, nullptr, true};
};

// slice(None, stop)
template <long Stop>
struct slice_constant {
    static PyObject* make(constants&) noexcept {
        PyObject* stop = PyLong_FromLong(Stop);
        PyObject* made = stop != nullptr ? PySlice_New(nullptr, stop, nullptr) : nullptr;
        Py_XDECREF(stop);
        return made;
    }
    static inline constant_slot slot{nullptr, &make, nullptr};
};

// A new tuple of `size` items, item i made by `item(i)` (a new reference, or null with an
// error pending); null when one cannot be made.
template <class Item>
PyObject* make_tuple(std::size_t size, Item&& item) noexcept {
    PyObject* made = PyTuple_New(static_cast<Py_ssize_t>(size));
    if (made == nullptr) {
        return nullptr;
    }
    for (std::size_t i = 0; i < size; ++i) {
        PyObject* element = item(i);
        if (element == nullptr) {
            Py_DECREF(made);
            return nullptr;
        }
        PyTuple_SET_ITEM(made, static_cast<Py_ssize_t>(i), element);
    }
    return made;
}

// The tuple of the names `Names...`: keyword names of a call, each the run's own constant
// of that name (interned).
template <literal... Names>
struct names_constant {
    static PyObject* make(constants& run);
    static inline constant_slot slot{nullptr, &make, nullptr, true};
};

// The tuple of the texts `Texts...`, each the run's own constant of that text.
template <literal... Texts>
struct texts_constant {
    static PyObject* make(constants& run);
    static inline constant_slot slot{nullptr, &make, nullptr};
};

// The tuple of the integers `Values...`.
template <long... Values>
struct ints_constant {
    static PyObject* make(constants&) noexcept {
        static constexpr long values[] = {Values...};
        return make_tuple(sizeof...(Values),
                          [](std::size_t i) { return PyLong_FromLong(values[i]); });
    }
    static inline constant_slot slot{nullptr, &make, nullptr};
};

// A text or an identifier named at compile time: its slot.
struct text_ref {
    constant_slot* slot;
};
struct name_ref {
    constant_slot* slot;
};

// An integer constant, checked at compile time to be one of the interpreter's small
// integers.
struct small_int {
    int value;
    // Implicit: statements write a plain number.
    consteval small_int(int v) : value(v) {
        if (v < -5 || v > 256) {
            throw "not one of the interpreter's small integers";
        }
    }
};

namespace literals {

template <literal S>
consteval text_ref operator""_t() noexcept {
    return {&text_constant<S>::slot};
}
template <literal S>
consteval name_ref operator""_id() noexcept {
    return {&name_constant<S>::slot};
}

}  // namespace literals

// The constants of the run that goes on: those used so far, dropped by `clear`.
class constants {
  public:
    constants() = default;
    constants(const constants&) = delete;
    constants& operator=(const constants&) = delete;
    ~constants() { clear(); }

    // The object of `slot`, made now if this run has not used it yet: a borrowed
    // reference, valid until `clear`; throws `py::error`.
    PyObject* get(constant_slot& slot) {
        if (slot.value != nullptr) {
            return slot.value;
        }
        return make(slot);
    }
    PyObject* text(text_ref constant) { return get(*constant.slot); }
    PyObject* name(name_ref constant) { return get(*constant.slot); }

    // Drops every constant the run made; the run is over. The kept ones stay.
    void clear() noexcept;

  private:
    PyObject* make(constant_slot& slot);
    constant_slot* last_made_ = nullptr;
};

// Drops the constants kept for the process: the interpreter they belong to ends. Called
// when no run goes on.
void release_kept_constants() noexcept;

// The items are got left to right before the tuple is made, so that a name the call uses
// on its own and as a keyword is one object, made once; the tuple holds a reference of
// its own to each.
template <literal... Names>
PyObject* names_constant<Names...>::make(constants& run) {
    const std::array<PyObject*, sizeof...(Names)> items{run.get(name_constant<Names>::slot)...};
    return make_tuple(items.size(), [&](std::size_t i) { return Py_NewRef(items.data()[i]); });
}

template <literal... Texts>
PyObject* texts_constant<Texts...>::make(constants& run) {
    const std::array<PyObject*, sizeof...(Texts)> items{run.get(text_constant<Texts>::slot)...};
    return make_tuple(items.size(), [&](std::size_t i) { return Py_NewRef(items.data()[i]); });
}

}  // namespace engine
