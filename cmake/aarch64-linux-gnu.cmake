# Cross-builds contend for 64-bit Arm Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu, libc6-dev-arm64-cross). The executables are static, so they run
# on any aarch64 Linux, and here through qemu user-mode (qemu-user-static), which is how
# the tests run them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Test executables run through user-mode emulation. The benchmark is static; the GoogleTest
# runner is linked dynamically (statically, GoogleTest's socket code draws glibc's warning
# about getaddrinfo), and -L gives the emulator the cross libraries' loader and libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/aarch64-linux-gnu)
