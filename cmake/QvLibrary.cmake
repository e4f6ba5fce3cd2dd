# One static library per source folder. Sources are picked up by glob so that
# adding a file to a folder needs no edit here; CONFIGURE_DEPENDS re-globs on
# every build.
function(qv_folder_library name)
  cmake_parse_arguments(QV "" "" "DEPS;SYSTEM_DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB _hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_library(${name} STATIC ${_srcs} ${_hdrs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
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
  list(APPEND _libs qv_driver)
  foreach(_lib ${_libs})
    set_property(TARGET ${target} PROPERTY LINK_LIBRARY_OVERRIDE_${_lib} WHOLE_ARCHIVE)
  endforeach()
endfunction()
