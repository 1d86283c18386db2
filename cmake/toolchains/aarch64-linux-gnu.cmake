# linux_arm64 cross-build on a Debian amd64 machine: the cross compiler and
# the arm64 libraries come from Debian's multiarch packages
# (scripts/install-cross-deps.sh); code generators such as protoc run here.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Multiarch keeps the arm64 libraries under the host's own /usr, in
# lib/aarch64-linux-gnu, so the root is / and CMAKE_LIBRARY_ARCHITECTURE
# picks the directories. The amd64 ones stay out even when named as hints.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_IGNORE_PATH
  /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
  /usr/lib/x86_64-linux-gnu/pkgconfig /usr/include/x86_64-linux-gnu)

# pkg-config reads only the arm64 .pc files, whichever pkg-config runs.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
find_program(ORV_CROSS_PKG_CONFIG aarch64-linux-gnu-pkg-config)
if(ORV_CROSS_PKG_CONFIG)
  set(PKG_CONFIG_EXECUTABLE ${ORV_CROSS_PKG_CONFIG} CACHE FILEPATH "pkg-config for the arm64 libraries")
endif()

# Runs arm64 programs (tests, --version checks) on this machine.
find_program(ORV_CROSS_QEMU qemu-aarch64-static)
if(ORV_CROSS_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORV_CROSS_QEMU})
endif()
