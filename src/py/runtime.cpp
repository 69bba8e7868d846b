// The pieces of the static C++ runtime that the module replaces with smaller ones, and a
// C library function that the runtime calls under a name only recent C libraries have.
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

// The C library's strtoul under the name that the static runtime's objects were compiled
// to call. Built against a C library of 2.38 or later with GNU extensions (which the C++
// compiler always enables), a call of strtoul is bound to __isoc23_strtoul, and the module
// would then load only on such a C library. The runtime reads the numbers of the
// GLIBCXX_TUNABLES variable with it; this hands the call on to the strtoul every C library
// has, which differs only in not reading C23's "0b" binary numbers. Where nothing refers to
// it, the linker drops it.
extern "C" unsigned long plain_strtoul(const char* text, char** end, int base) noexcept
    __asm__("strtoul");

// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" unsigned long __isoc23_strtoul(const char* text, char** end, int base) noexcept {
    return plain_strtoul(text, end, base);
}

// The C library's flag that the process has only ever had one thread, which the static
// runtime reads to skip atomic operations on reference counts. Only C libraries of 2.32 or
// later have it; this copy says "not single-threaded" always, so the runtime always takes
// the atomic path, which is right however many threads there are. Dropped where nothing
// reads it.
extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
char __libc_single_threaded = 0;
}
