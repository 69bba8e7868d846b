// Preloaded into the benchmark's callgrind runs (LD_PRELOAD): before the interpreter's
// main runs, maps INVOKE_BENCH_OFFSET bytes of address space and keeps them, so that every
// mapping made after it, the interpreter's allocator arenas included, lies that much
// lower. Valgrind places mappings the same way on every run; this is how a run chooses
// where they go. Nothing else is done: an unset or empty variable maps nothing.
#include <sys/mman.h>

#include <cstdlib>

namespace {

[[gnu::constructor]] void place() noexcept {
    const char* value = std::getenv("INVOKE_BENCH_OFFSET");
    if (value == nullptr || *value == '\0') {
        return;
    }
    const unsigned long size = std::strtoul(value, nullptr, 10);
    if (size != 0) {
        // Address space only: never touched, so it costs no memory.
        mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
}

}  // namespace
