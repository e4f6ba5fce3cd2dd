# One static library per source folder, built from an explicit source list.
# Headers are included path-qualified ("readdata/bam/BamRecord.h"). Each
# library gets an include root of its own that exposes only its folder's
# headers (not its sub-folders'), and
# sees the roots of the libraries it links: a lower library cannot reach an
# upper header, so the layering is checked by every compile.
set(QV_SOURCE_ROOT ${CMAKE_SOURCE_DIR}/variant/src)

# Precompiled standard headers: every source parses most of these, through its
# own includes or its headers'. Only system headers go in, so a source that
# forgets a project include still fails and the include roots still check the
# layering; the sanitizer presets build without them, which also catches a
# forgotten standard include.
option(QV_PCH "Precompile the standard headers the sources share" ON)
# ccache caches a compile that uses a precompiled header (and the header
# itself, so every build tree gets the same one) only with this sloppiness;
# without it every such compile would miss.
if(QV_PCH AND CCACHE_PROGRAM)
  execute_process(COMMAND ${CCACHE_PROGRAM} -k sloppiness OUTPUT_VARIABLE _sloppiness
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REGEX REPLACE "[ ,]+" ";" _sloppiness "${_sloppiness}")
  list(APPEND _sloppiness pch_defines time_macros)
  list(REMOVE_DUPLICATES _sloppiness)
  list(JOIN _sloppiness "," _sloppiness)
  set(CMAKE_C_COMPILER_LAUNCHER env ${QV_BUILD_ENV} ${QV_CCACHE_ENV} CCACHE_SLOPPINESS=${_sloppiness} ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER env ${QV_BUILD_ENV} ${QV_CCACHE_ENV} CCACHE_SLOPPINESS=${_sloppiness} ${CCACHE_PROGRAM})
endif()
set(QV_PCH_STD_HEADERS <algorithm> <cerrno> <cmath> <cstdint> <cstdio> <cstdlib> <cstring> <map>
  <memory> <string> <vector> <atomic> <deque> <functional> <list> <mutex> <set> <unordered_map>)

# qv_pch_donor(name HEADERS... [LINK libs...]): an object library that
# compiles the headers once (with the include paths and definitions of libs);
# the targets given to qv_use_pch(target name) reuse its result.
function(qv_pch_donor name)
  cmake_parse_arguments(QV "" "" "LINK" ${ARGN})
  if(NOT QV_PCH)
    return()
  endif()
  set(_src ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${_src} CONTENT "// The precompiled headers of ${name} are built beside this file.\n")
  add_library(${name} OBJECT ${_src})
  target_precompile_headers(${name} PRIVATE ${QV_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${QV_LINK})
endfunction()

# A source with compile options of its own (an instruction set, -O3) cannot
# use a header precompiled with the common ones; this runs once the folder's
# CMakeLists has set them.
function(qv_pch_skip_own_options target)
  get_target_property(_srcs ${target} SOURCES)
  foreach(_s ${_srcs})
    get_source_file_property(_opts ${_s} COMPILE_OPTIONS)
    if(_opts)
      set_source_files_properties(${_s} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

function(qv_use_pch target donor)
  if(QV_PCH)
    target_precompile_headers(${target} REUSE_FROM ${donor})
    cmake_language(EVAL CODE "cmake_language(DEFER CALL qv_pch_skip_own_options [[${target}]])")
  endif()
endfunction()

qv_pch_donor(qv_pch_std ${QV_PCH_STD_HEADERS})

function(qv_folder_library name)
  cmake_parse_arguments(QV "" "" "SOURCES;DEPS;SYSTEM_DEPS" ${ARGN})
  file(RELATIVE_PATH _rel ${QV_SOURCE_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
  set(_root ${CMAKE_BINARY_DIR}/include/${name})
  # A link per header, not one for the folder: a folder's sub-folders are
  # libraries of their own, often on a higher layer, and must not be
  # reachable through their parent's root.
  file(REMOVE_RECURSE ${_root})
  file(MAKE_DIRECTORY ${_root}/${_rel})
  file(GLOB _headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(_h ${_headers})
    get_filename_component(_n ${_h} NAME)
    file(CREATE_LINK ${_h} ${_root}/${_rel}/${_n} SYMBOLIC)
  endforeach()
  list(TRANSFORM QV_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_library(${name} STATIC ${QV_SOURCES})
  target_include_directories(${name} PUBLIC ${_root})
  target_link_libraries(${name} PUBLIC ${QV_DEPS} ${QV_SYSTEM_DEPS})
  qv_use_pch(${name} qv_pch_std)
  set_property(GLOBAL APPEND PROPERTY QV_FOLDER_LIBRARIES ${name})
endfunction()

# Links `target` against `libs` with every folder library taken whole-archive,
# so the static builders that register algos, filters, annotators and help
# topics are never dropped by the linker. The override (rather than a
# LINK_LIBRARY expression) keeps one feature per library on the link line,
# however the libraries reach it.
function(qv_link_whole target)
  target_link_libraries(${target} PRIVATE ${ARGN})
  get_property(_libs GLOBAL PROPERTY QV_FOLDER_LIBRARIES)
  foreach(_lib ${_libs})
    set_property(TARGET ${target} PROPERTY LINK_LIBRARY_OVERRIDE_${_lib} WHOLE_ARCHIVE)
  endforeach()
endfunction()
