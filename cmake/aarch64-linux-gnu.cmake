# Cross build for 64-bit Arm Linux (aarch64) with Debian's aarch64-linux-gnu-g++, against
# the arm64 CPython of an arm64 userland (tools/arm64-sysroot):
#
#   cmake --toolchain cmake/aarch64-linux-gnu.cmake -DCMAKE_POLICY_DEFAULT_CMP0190=NEW \
#     -DINVOKE_REGRESS_SYSROOT=SYSROOT -DPython_EXECUTABLE=SYSROOT/usr/bin/python3.X \
#     -DPython_INCLUDE_DIR=SYSROOT/usr/include/python3.X
#
# The interpreter runs under qemu-aarch64 -L SYSROOT when CMake asks it for its version and
# extension suffix (policy CMP0190, set on the command line as it must be set before the
# project's cmake_minimum_required), so the module gets the arm64 interpreter's name
# (.cpython-3X-aarch64-linux-gnu.so). INVOKE_REGRESS_SYSROOT may also come from the
# environment, as tools/arm64-sysroot sets it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT INVOKE_REGRESS_SYSROOT)
  set(INVOKE_REGRESS_SYSROOT "$ENV{INVOKE_REGRESS_SYSROOT}")
endif()
if(NOT INVOKE_REGRESS_SYSROOT)
  message(FATAL_ERROR "aarch64 build: set INVOKE_REGRESS_SYSROOT to the arm64 userland (tools/arm64-sysroot)")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES INVOKE_REGRESS_SYSROOT)

# The cross compiler's own C library headers and libraries come first; the userland's
# include folder only after them, for the arm64 pyconfig.h that Python's headers include
# as <aarch64-linux-gnu/python3.X/pyconfig.h>. Where the userland is (it depends on the
# user) does not reach the module.
set(CMAKE_CXX_FLAGS_INIT "-idirafter ${INVOKE_REGRESS_SYSROOT}/usr/include -ffile-prefix-map=${INVOKE_REGRESS_SYSROOT}/=/")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${INVOKE_REGRESS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
