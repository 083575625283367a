# The embedded front end as a library of its own: editor/build copies editor/src to editor/dist,
# and embed_assets turns every file there into the generated table that this library compiles.
# Included once, from whichever CMakeLists.txt comes first; paths do not depend on the includer.
include_guard(GLOBAL)

set(kestrovan_editor_dir ${PROJECT_SOURCE_DIR}/editor)
set(kestrovan_embedded_dir ${PROJECT_BINARY_DIR}/src/app)
set(kestrovan_embedded_cpp ${kestrovan_embedded_dir}/embedded_assets.cpp)

file(GLOB_RECURSE kestrovan_editor_sources CONFIGURE_DEPENDS ${kestrovan_editor_dir}/src/*)
# A file removed from editor/src leaves no newer input behind; this list changes with it (and is
# written only when it does), so the table is rebuilt then too.
list(JOIN kestrovan_editor_sources "\n" kestrovan_editor_list)
file(CONFIGURE OUTPUT ${kestrovan_embedded_dir}/editor_files.txt CONTENT "${kestrovan_editor_list}\n" @ONLY)

add_custom_command(
  OUTPUT ${kestrovan_embedded_cpp}
  COMMAND ${kestrovan_editor_dir}/build
  COMMAND embed_assets ${kestrovan_editor_dir}/dist ${kestrovan_embedded_cpp}
  DEPENDS ${kestrovan_editor_sources} ${kestrovan_editor_dir}/build ${kestrovan_embedded_dir}/editor_files.txt
          embed_assets
  COMMENT "Embedding the front end"
  VERBATIM)

add_library(app_assets STATIC ${CMAKE_CURRENT_LIST_DIR}/assets.cpp ${kestrovan_embedded_cpp})
target_include_directories(app_assets PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(app_assets PUBLIC platform)
