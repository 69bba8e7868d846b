// The pieces of the static C++ runtime that the module replaces with smaller ones, and the
// C library functions that the runtime and the unwinder call under names or versions only
// recent C libraries have.
//
// The runtime's own versions print what went wrong before they end the process, through
// the name demangler and stdio: some thirty kilobytes and a handful of C library functions
// that the interpreter's loader would bind at every import, for cases that cannot happen
// here (no C++ exception leaves the module: its boundaries are noexcept and catch
// everything; no pure virtual function is ever called). These only abort.
#include "py/error_path.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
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
    __asm__("strtoul");  // the module's own, below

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

// The unwinder is GCC's static one, linked into the module, so that loading the module does
// not load libgcc_s. To find the unwind tables of a frame it asks the C library's
// _dl_find_object, which only C libraries of 2.35 or later have. Every frame that an
// exception of the module unwinds is the module's own (no C++ exception leaves it), so
// this one answers for the module's own address range alone, from its program headers,
// and says "not found" for any other address. The unwinder handles "not found" as a frame
// without unwind tables: for the module that cannot happen.
#ifdef DLFO_EH_SEGMENT_TYPE

// The module's own ELF header, where the linker put it: the start of its first mapping,
// which the program headers follow. (Declared as bytes of unknown extent: the headers are
// read beyond the ELF header itself.)
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming,modernize-avoid-c-arrays)
extern "C" const char __ehdr_start[];

namespace {

struct module_image {
    const char* start = nullptr;  // lowest and highest address mapped, and the unwind table
    const char* end = nullptr;
    const char* eh_frame = nullptr;
};

module_image find_module_image() noexcept {
    const char* const at = static_cast<const char*>(__ehdr_start);
    const auto& header = *reinterpret_cast<const ElfW(Ehdr)*>(at);
    const auto* program = reinterpret_cast<const ElfW(Phdr)*>(at + header.e_phoff);
    const std::size_t count = header.e_phnum;
    // Addresses as the header's distance from the segment that holds file offset 0, which
    // is the first byte of the module's first mapping.
    ElfW(Addr) header_vaddr = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (program[i].p_type == PT_LOAD && program[i].p_offset == 0) {
            header_vaddr = program[i].p_vaddr;
            break;
        }
    }
    const auto address = [&](ElfW(Addr) vaddr) {
        return at +
               (static_cast<std::ptrdiff_t>(vaddr) - static_cast<std::ptrdiff_t>(header_vaddr));
    };
    module_image image;
    for (std::size_t i = 0; i < count; ++i) {
        const ElfW(Phdr) & segment = program[i];
        if (segment.p_type == PT_LOAD) {
            const char* first = address(segment.p_vaddr);
            const char* last = address(segment.p_vaddr + segment.p_memsz);
            image.start = image.start == nullptr || first < image.start ? first : image.start;
            image.end = last > image.end ? last : image.end;
        } else if (segment.p_type == DLFO_EH_SEGMENT_TYPE) {
            image.eh_frame = address(segment.p_vaddr);
        }
    }
    return image;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" int _dl_find_object(void* address, dl_find_object* result) noexcept {
    const module_image image = find_module_image();
    const auto pc = reinterpret_cast<std::uintptr_t>(address);
    if (image.eh_frame == nullptr || pc < reinterpret_cast<std::uintptr_t>(image.start) ||
        pc >= reinterpret_cast<std::uintptr_t>(image.end)) {
        return -1;
    }
    *result = {};
    result->dlfo_map_start = const_cast<char*>(image.start);
    result->dlfo_map_end = const_cast<char*>(image.end);
    result->dlfo_link_map = nullptr;  // read by no unwinder
    result->dlfo_eh_frame = const_cast<char*>(image.eh_frame);
    // (dlfo_eh_dbase, where the structure has it, stays null: the module's tables use no
    // data-relative encoding.)
    return 0;
}

#endif

// The C library functions that only the unwinder and the runtime's failure paths call: a
// passing run throws no C++ exception (its end, SystemExit, is a Python exception handed
// on), so none of them is called then. Each is the module's own, handing the call on to
// the C library's function, looked up on first use through the table of error-path
// symbols, so that the loader does not bind them at every import. The lookup finds the
// default version of each, on any C library: pthread_once from libpthread before 2.34 and
// from the C library itself after, without binding the module to the version that moved
// it.
extern "C" {

// NOLINTBEGIN(readability-identifier-naming): the C library's own names
void* memcpy(void* to, const void* from, std::size_t size) noexcept {
    return ERROR_PATH(memcpy)(to, from, size);
}
void* memmove(void* to, const void* from, std::size_t size) noexcept {
    return ERROR_PATH(memmove)(to, from, size);
}
void* memset(void* to, int byte, std::size_t size) noexcept {
    return ERROR_PATH(memset)(to, byte, size);
}
int memcmp(const void* a, const void* b, std::size_t size) noexcept {
    return ERROR_PATH(memcmp)(a, b, size);
}
std::size_t strlen(const char* text) noexcept {
    return ERROR_PATH(strlen)(text);
}
int strcmp(const char* a, const char* b) noexcept {
    return ERROR_PATH(strcmp)(a, b);
}
// (Under another C++ name: C++ declares strchr as two overloads of its own.)
char* c_strchr(const char* text, int c) noexcept __asm__("strchr");
char* c_strchr(const char* text, int c) noexcept {
    using strchr_function = char* (*)(const char*, int);
    constexpr std::size_t index = py::error_path::index_of("strchr");
    return py::error_path::function<strchr_function>(index)(text, c);
}
// (Under another C++ name: the C library's header may name strtoul __isoc23_strtoul.)
unsigned long plain_strtoul(const char* text, char** end, int base) noexcept {
    using strtoul_function = unsigned long (*)(const char*, char**, int);
    constexpr std::size_t index = py::error_path::index_of("strtoul");
    return py::error_path::function<strtoul_function>(index)(text, end, base);
}
int pthread_once(pthread_once_t* once, void (*init)()) {
    return ERROR_PATH(pthread_once)(once, init);
}
int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
    return ERROR_PATH(pthread_mutex_lock)(mutex);
}
int pthread_mutex_unlock(pthread_mutex_t* mutex) noexcept {
    return ERROR_PATH(pthread_mutex_unlock)(mutex);
}
int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    return ERROR_PATH(pthread_cond_wait)(cond, mutex);
}
int pthread_cond_broadcast(pthread_cond_t* cond) noexcept {
    return ERROR_PATH(pthread_cond_broadcast)(cond);
}
// NOLINTEND(readability-identifier-naming)

}  // extern "C"
