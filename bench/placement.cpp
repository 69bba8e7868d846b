// Preloaded into the benchmark's callgrind runs (LD_PRELOAD): before the interpreter's
// main runs, it
// - maps INVOKE_BENCH_OFFSET bytes of address space and keeps them, so that every mapping
//   made after it, the interpreter's allocator arenas included, lies that much lower;
// - allocates INVOKE_BENCH_HEAP bytes with malloc and keeps them, so that every later
//   block of the C library's heap (the large texts the run reads and builds) starts that
//   much further on, below the page size.
// Valgrind places mappings and the heap the same way on every run; this is how a run
// chooses where they go. Nothing else is done: an unset or empty variable does nothing.
#include <sys/mman.h>

#include <cstdlib>

// The block of INVOKE_BENCH_HEAP, kept for the whole run (never freed).
void* bench_heap_kept = nullptr;

namespace {

unsigned long bytes_of(const char* name) noexcept {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return 0;
    }
    return std::strtoul(value, nullptr, 10);
}

[[gnu::constructor]] void place() noexcept {
    if (const unsigned long size = bytes_of("INVOKE_BENCH_OFFSET"); size != 0) {
        // Address space only: never touched, so it costs no memory.
        mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    if (const unsigned long size = bytes_of("INVOKE_BENCH_HEAP"); size != 0) {
        bench_heap_kept = std::malloc(size);
    }
}

}  // namespace
