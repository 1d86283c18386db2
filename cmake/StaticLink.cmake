# Static linking of the plugin executable (ORV_STATIC_PLUGIN).
#
# include() this file after the pkg_check_modules(... IMPORTED_TARGET ...)
# calls, then call orv_link_static(<executable>) on a target that links the
# PkgConfig:: targets as usual. That executable links everything statically,
# glibc included: it has no program interpreter and needs no shared library,
# so it starts on any Linux of its architecture, whatever its libc. Kerberos,
# LDAP and RTMP are left out (framework/static/unavailable_*.c). A post-build
# step fails the build if the result has an interpreter or a NEEDED entry.

# Script mode: the post-build check of the DT_NEEDED entries.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  execute_process(COMMAND "${READELF}" -l -d "${BINARY}"
                  OUTPUT_VARIABLE _headers RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${BINARY}")
  endif()
  if(_headers MATCHES "INTERP")
    message(FATAL_ERROR "${BINARY} has a program interpreter; it must be static")
  endif()
  string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" _needed "${_headers}")
  if(_needed)
    message(FATAL_ERROR "${BINARY} needs shared libraries: ${_needed}")
  endif()
  return()
endif()

include_guard(GLOBAL)

# PkgConfig:: target suffixes whose libraries go static when present.
set(ORV_STATIC_PKG_TARGETS GRPCPP PROTOBUF CURL OPENSSL SQLITE)
# Left out (framework/static/unavailable_*.c): no static archive, or one that
# would pull GnuTLS, p11-kit and SASL in; the plugin speaks only HTTP(S).
set(ORV_STATIC_LEFT_OUT_LIBS gssapi_krb5 krb5 k5crypto krb5support com_err
    ldap lber sasl2 rtmp)
# glibc's parts, linked from their static archives too.
set(ORV_STATIC_SYSTEM_LIBS c m dl pthread rt resolv util anl)

# libcurl.pc omits what its own dependencies need statically.
pkg_check_modules(_ORV_STATIC_EXTRA REQUIRED libidn2 libbrotlidec)

function(_orv_static_resolve out)
  set(names "")
  set(dirs "")
  foreach(prefix IN LISTS ORV_STATIC_PKG_TARGETS ITEMS _ORV_STATIC_EXTRA)
    if(prefix STREQUAL "_ORV_STATIC_EXTRA" OR TARGET PkgConfig::${prefix})
      list(APPEND names ${${prefix}_STATIC_LIBRARIES})
      list(APPEND dirs ${${prefix}_STATIC_LIBRARY_DIRS})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(REMOVE_DUPLICATES dirs)

  set(archives "")
  set(system "")
  foreach(name IN LISTS names)
    if(name IN_LIST ORV_STATIC_LEFT_OUT_LIBS)
      continue()
    elseif(name IN_LIST ORV_STATIC_SYSTEM_LIBS)
      list(APPEND system "-l${name}")
      continue()
    endif()
    find_library(path NAMES lib${name}.a HINTS ${dirs} NO_CACHE)
    if(NOT path)
      # Compiler runtime archives such as libatomic.a live in GCC's own dir.
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${name}.a
                      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT IS_ABSOLUTE "${path}")
        message(FATAL_ERROR "orv_link_static: no static archive lib${name}.a")
      endif()
    endif()
    list(APPEND archives "${path}")
    unset(path)
  endforeach()
  set(${out}_ARCHIVES "${archives}" PARENT_SCOPE)
  set(${out}_SYSTEM "${system}" PARENT_SCOPE)
endfunction()

_orv_static_resolve(_orv_static)
set_property(GLOBAL PROPERTY ORV_STATIC_ARCHIVES "${_orv_static_ARCHIVES}")
set_property(GLOBAL PROPERTY ORV_STATIC_SYSTEM_LIBS "${_orv_static_SYSTEM}")

# The shared libraries of the PkgConfig:: targets drop out of the link of
# any executable marked ORV_STATIC_LINK, however it reaches them (directly or
# through a project library); include directories and flags still apply.
foreach(_prefix IN LISTS ORV_STATIC_PKG_TARGETS)
  if(TARGET PkgConfig::${_prefix})
    get_target_property(_libs PkgConfig::${_prefix} INTERFACE_LINK_LIBRARIES)
    if(_libs)
      list(TRANSFORM _libs PREPEND "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:ORV_STATIC_LINK>>>:")
      list(TRANSFORM _libs APPEND ">")
      set_property(TARGET PkgConfig::${_prefix} PROPERTY INTERFACE_LINK_LIBRARIES "${_libs}")
    endif()
  endif()
endforeach()

# The archives follow every library that needs them: they hang off the
# PkgConfig:: targets, which the project libraries link, so they come last.
if(NOT TARGET orv_static_archives)
  add_library(orv_static_archives INTERFACE)
  set(_items -Wl,--start-group ${_orv_static_ARCHIVES} -Wl,--end-group
      -Wl,--push-state,--as-needed ${_orv_static_SYSTEM} ${CMAKE_DL_LIBS} -Wl,--pop-state)
  list(TRANSFORM _items PREPEND "$<$<BOOL:$<TARGET_PROPERTY:ORV_STATIC_LINK>>:")
  list(TRANSFORM _items APPEND ">")
  set_property(TARGET orv_static_archives PROPERTY INTERFACE_LINK_LIBRARIES "${_items}")
  foreach(_prefix IN LISTS ORV_STATIC_PKG_TARGETS)
    if(TARGET PkgConfig::${_prefix})
      set_property(TARGET PkgConfig::${_prefix} APPEND PROPERTY INTERFACE_LINK_LIBRARIES orv_static_archives)
    endif()
  endforeach()
endif()

if(NOT CMAKE_READELF)
  find_program(CMAKE_READELF readelf REQUIRED)
endif()

function(orv_link_static target)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR "orv_link_static: ${target} is not an executable")
  endif()
  get_property(archives GLOBAL PROPERTY ORV_STATIC_ARCHIVES)
  get_property(system GLOBAL PROPERTY ORV_STATIC_SYSTEM_LIBS)

  get_filename_component(srcdir
    "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../framework/static" ABSOLUTE)

  set_property(TARGET ${target} PROPERTY ORV_STATIC_LINK ON)
  target_sources(${target} PRIVATE
    ${srcdir}/unavailable_gssapi.c ${srcdir}/unavailable_ldap_rtmp.c ${srcdir}/name_lookup_sources.cpp)
  # The archives themselves arrive through orv_static_archives, in a group so
  # that their order and mutual references do not matter.
  target_link_libraries(${target} PRIVATE orv_static_archives)
  # Not position-independent, as Go links its providers: a static PIE must
  # relocate its 40 000 data pointers at every start, touching every data page
  # before main, which was most of the start-up before the handshake line.
  # Heap, stack and mappings stay randomised.
  target_link_options(${target} PRIVATE -static -no-pie -pthread -Wl,--gc-sections)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF}
            -DBINARY=$<TARGET_FILE:${target}>
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    VERBATIM)
endfunction()
