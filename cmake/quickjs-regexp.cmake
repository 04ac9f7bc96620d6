# The ECMAScript regular-expression engine of QuickJS (libregexp.c, libunicode.c, cutils.c),
# compiled from the source of Debian's `quickjs` package that scripts/fetch-quickjs unpacks into
# the dependency cache. It serves the search patterns whose meaning PCRE2 cannot express.
# Third-party code: its own warnings are off, and the project's flags do not apply to it.

set(_veltane_deps "$ENV{VELTANE_DEPS}")
if(NOT _veltane_deps)
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_veltane_deps "$ENV{XDG_CACHE_HOME}/veltane-deps")
  else()
    set(_veltane_deps "$ENV{HOME}/.cache/veltane-deps")
  endif()
endif()
set(VELTANE_QUICKJS_SOURCE "${_veltane_deps}/quickjs" CACHE PATH
    "The unpacked source of Debian's quickjs package (scripts/fetch-quickjs)")
foreach(f libregexp.c libunicode.c cutils.c libregexp.h)
  if(NOT EXISTS "${VELTANE_QUICKJS_SOURCE}/${f}")
    message(FATAL_ERROR "${VELTANE_QUICKJS_SOURCE}/${f} is missing: run scripts/fetch-quickjs "
                        "(or set VELTANE_QUICKJS_SOURCE to the unpacked quickjs source)")
  endif()
endforeach()

add_library(veltane_quickjs_regexp STATIC
  "${VELTANE_QUICKJS_SOURCE}/libregexp.c"
  "${VELTANE_QUICKJS_SOURCE}/libunicode.c"
  "${VELTANE_QUICKJS_SOURCE}/cutils.c")
set_target_properties(veltane_quickjs_regexp PROPERTIES C_STANDARD 11 C_EXTENSIONS ON)
target_compile_options(veltane_quickjs_regexp PRIVATE -w)
target_compile_definitions(veltane_quickjs_regexp PRIVATE _GNU_SOURCE)
target_include_directories(veltane_quickjs_regexp SYSTEM INTERFACE "${VELTANE_QUICKJS_SOURCE}")
