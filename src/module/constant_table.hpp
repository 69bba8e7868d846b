// A small open-addressing table from a key (the address of a literal, or a number) to the
// constant made for it. Lookups are the hot path of every statement, so it hashes the
// key's bits directly and allocates only when it grows.
#pragma once

#include "py/object.hpp"

#include <cstdint>
#include <vector>

namespace module {

class constant_table {
  public:
    // The slot for `key`, empty when nothing was made for it yet.
    py::object& operator[](std::uintptr_t key) {
        if (2 * (count_ + 1) > slots_.size()) {
            grow();
        }
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
            slot& s = slots_[i];
            if (s.used && s.key == key) {
                return s.value;
            }
            if (!s.used) {
                s.used = true;
                s.key = key;
                ++count_;
                return s.value;
            }
        }
    }

  private:
    struct slot {
        std::uintptr_t key = 0;
        bool used = false;
        py::object value;
    };

    static std::size_t hash(std::uintptr_t key) {
        return static_cast<std::size_t>((key ^ (key >> 17)) * 0x9E3779B97F4A7C15ULL >> 7);
    }

    void grow() {
        std::vector<slot> old(slots_.empty() ? 256 : 2 * slots_.size());
        old.swap(slots_);
        count_ = 0;
        for (slot& s : old) {
            if (s.used) {
                (*this)[s.key] = std::move(s.value);
            }
        }
    }

    std::vector<slot> slots_;
    std::size_t count_ = 0;
};

}  // namespace module
