# dvrcore_add_plugin(NAME [NO_PROTOTYPES] SOURCES...)
#
# Makes NAME a plugin library for dvrcore: a MODULE library named NAME.so
# (no "lib" prefix) built against dvrcore::plugin_abi, with hidden
# visibility, so that only the entry points are exported, and 64-bit file
# offsets on 32-bit targets. Unless NO_PROTOTYPES is given, plugin_abi.h
# declares the eight entry points (DVR_PLUGIN_PROTOTYPES), so that a
# definition with the wrong signature, or in C++ without extern "C", fails
# to compile; in C++ every other function needs internal linkage (static or
# an unnamed namespace) or a declaration of its own
# (-Werror=missing-declarations). After the link, the library's dynamic
# symbols are checked for a Load with C linkage.
#
#   find_package(dvrcore 9.8 REQUIRED)
#   dvrcore_add_plugin(camdriver camdriver.c)
#   target_link_libraries(camdriver PRIVATE Threads::Threads)
set(_DVRCORE_PLUGIN_CHECK_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/dvrcorePluginSymbols.cmake")

function(dvrcore_add_plugin name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_PROTOTYPES" "" "")
  if(NOT arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "dvrcore_add_plugin(${name}): no sources given")
  endif()
  add_library(${name} MODULE ${arg_UNPARSED_ARGUMENTS})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE dvrcore::plugin_abi)
  target_compile_definitions(${name} PRIVATE _FILE_OFFSET_BITS=64)
  if(NOT arg_NO_PROTOTYPES)
    target_compile_definitions(${name} PRIVATE DVR_PLUGIN_PROTOTYPES)
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Werror=missing-declarations>)
  endif()
  if(CMAKE_NM)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:${name}>
              -P ${_DVRCORE_PLUGIN_CHECK_SCRIPT}
      VERBATIM)
  endif()
endfunction()
