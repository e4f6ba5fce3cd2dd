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
endfunction()
