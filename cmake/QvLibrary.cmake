# One static library per source folder, built from an explicit source list.
# Headers are included path-qualified ("readdata/bam/BamRecord.h"). Each
# library gets an include root of its own that exposes only its folder, and
# sees the roots of the libraries it links: a lower library cannot reach an
# upper header, so the layering is checked by every compile.
set(QV_SOURCE_ROOT ${CMAKE_SOURCE_DIR}/variant/src)

function(qv_folder_library name)
  cmake_parse_arguments(QV "" "" "SOURCES;DEPS;SYSTEM_DEPS" ${ARGN})
  file(RELATIVE_PATH _rel ${QV_SOURCE_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
  set(_root ${CMAKE_BINARY_DIR}/include/${name})
  get_filename_component(_parent ${_root}/${_rel} DIRECTORY)
  file(MAKE_DIRECTORY ${_parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${_root}/${_rel} SYMBOLIC)
  list(TRANSFORM QV_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_library(${name} STATIC ${QV_SOURCES})
  target_include_directories(${name} PUBLIC ${_root})
  target_link_libraries(${name} PUBLIC ${QV_DEPS} ${QV_SYSTEM_DEPS})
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
