# Cross build for s390x (big-endian), run under qemu-user.
# Debian packages: g++-s390x-linux-gnu qemu-user. GoogleTest for the target
# is built from /usr/src/googletest into LANPROBE_CROSS_GTEST (see
# scripts/s390x-tests); it is searched like the target's own sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)

set(LANPROBE_CROSS_SYSROOT /usr/s390x-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L ${LANPROBE_CROSS_SYSROOT})

set(CMAKE_FIND_ROOT_PATH ${LANPROBE_CROSS_SYSROOT})
if(DEFINED LANPROBE_CROSS_GTEST)
  list(APPEND CMAKE_FIND_ROOT_PATH ${LANPROBE_CROSS_GTEST})
elseif(DEFINED ENV{LANPROBE_CROSS_GTEST})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{LANPROBE_CROSS_GTEST})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
