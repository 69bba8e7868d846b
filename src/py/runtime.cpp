// The pieces of the static C++ runtime that the module replaces with smaller ones.
//
// The runtime's own versions print what went wrong before they end the process, through
// the name demangler and stdio: some thirty kilobytes and a handful of C library functions
// that the interpreter's loader would bind at every import, for cases that cannot happen
// here (no C++ exception leaves the module: its boundaries are noexcept and catch
// everything; no pure virtual function is ever called). These only abort.
#include <cstdlib>

namespace __gnu_cxx {  // NOLINT(readability-identifier-naming): the runtime's own name

// The default terminate handler.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
[[noreturn]] void __verbose_terminate_handler() {
    std::abort();
}

}  // namespace __gnu_cxx

// Called from the slot of a pure virtual function (unoptimized builds refer to it weakly).
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" [[noreturn]] void __cxa_pure_virtual() {
    std::abort();
}
