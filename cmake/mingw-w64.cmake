# Cross-building for 64-bit Windows with Debian's mingw-w64 (the posix thread model, which
# std::thread and std::mutex need):
#   cmake -S <project> -B <build> -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TRAILVEX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TRAILVEX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TRAILVEX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TRAILVEX_MINGW_TRIPLE}-windres)

# Look for libraries and headers in the mingw sysroot only, never in the host's /usr: the
# host's glibc headers and ELF libraries are of no use to a Windows program. Programs (code
# generators) still come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TRAILVEX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Link the compiler's runtime (libgcc, libstdc++, winpthread) into each program, so that an
# executable runs on a bare Windows or in a fresh Wine prefix without the mingw DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
