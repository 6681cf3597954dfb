# Cross build for 32-bit ARM (armhf) with Debian's cross compiler.
#
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
#     against Debian's multiarch tree (scripts/install-deps.sh --armhf);
#     binaries run under `qemu-arm BINARY` (no -L).
#   cmake ... -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake -DCMAKE_SYSROOT=/path/to/sysroot
#     against a sysroot (a firmware SDK's, or one made with mmdebstrap): every
#     library, header and package is found inside it, never on the host;
#     binaries run under `qemu-arm -L SYSROOT BINARY`.
# Other compilers: -DDVR_CROSS_PREFIX=arm-vendor-linux-gnueabihf- (default
# arm-linux-gnueabihf-).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
if(NOT DVR_CROSS_PREFIX)
  set(DVR_CROSS_PREFIX arm-linux-gnueabihf-)
endif()
set(CMAKE_C_COMPILER ${DVR_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${DVR_CROSS_PREFIX}g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# try_compile projects see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DVR_CROSS_PREFIX)

if(CMAKE_SYSROOT)
  set(CMAKE_FIND_ROOT_PATH ${CMAKE_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${CMAKE_SYSROOT})
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CMAKE_SYSROOT})
  set(ENV{PKG_CONFIG_LIBDIR}
      "${CMAKE_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig:${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
  # Only the arm libraries and CMake packages, never the host's.
  set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
  set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
endif()
