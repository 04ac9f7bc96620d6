# Cross-compiles for 64-bit Windows with Debian's mingw-w64 compilers. The -posix thread model
# gives std::thread and std::mutex; the runtime (libgcc, libstdc++, winpthread) is linked
# statically so the programs run without DLLs beside them.
#
# VELTANE_WIN32_DEPS names the prefix holding the cross-built SQLite, PCRE2 and GoogleTest
# (scripts/test-windows makes it).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELTANE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELTANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELTANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELTANE_MINGW_TRIPLE}-windres)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

if(NOT VELTANE_WIN32_DEPS AND DEFINED ENV{VELTANE_WIN32_DEPS})
  set(VELTANE_WIN32_DEPS "$ENV{VELTANE_WIN32_DEPS}")
endif()
set(VELTANE_WIN32_DEPS "${VELTANE_WIN32_DEPS}" CACHE PATH "Prefix of the cross-built libraries")
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELTANE_WIN32_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${VELTANE_MINGW_TRIPLE})
if(VELTANE_WIN32_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH "${VELTANE_WIN32_DEPS}")
  # pkg-config must see only the cross-built libraries, never the build machine's.
  set(ENV{PKG_CONFIG_LIBDIR} "${VELTANE_WIN32_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
