// The oldest symbol version of the C library on each architecture the module is built for:
// the version its functions had in the C library of 2.17 (manylinux2014), which every later
// one still provides. A function that a later C library defines under a new version (one
// moved into it from libpthread or libdl) is bound to this one, with .symver.
#pragma once

#if defined(__x86_64__)
#define OLDEST_GLIBC_VERSION "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define OLDEST_GLIBC_VERSION "GLIBC_2.17"
#endif
