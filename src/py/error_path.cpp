#include "py/error_path.hpp"

#include "py/oldest_glibc.hpp"

#include <dlfcn.h>

#include <cstdlib>

// dlsym under its oldest version: C libraries before 2.34 have it in libdl, which the
// interpreter, as the program that loads extension modules, has loaded; later ones in the
// C library itself, under that version too.
#ifdef OLDEST_GLIBC_VERSION
extern "C" void* oldest_dlsym(void* handle, const char* name) noexcept;
__asm__(".symver oldest_dlsym, dlsym@" OLDEST_GLIBC_VERSION);
#else
#define oldest_dlsym dlsym
#endif

namespace py::error_path {

void* resolve(std::size_t index) noexcept {
    void* found = oldest_dlsym(RTLD_DEFAULT, names[index]);
    if (found == nullptr) {
        std::abort();
    }
    __atomic_store_n(&addresses[index], found, __ATOMIC_RELAXED);
    return found;
}

}  // namespace py::error_path
