# quillspan_web_assets(TARGET DIR <built web folder> FUNCTION <qualified name>): a static
# library holding the folder as an asset table (shell/assets.h), regenerated whenever a file in
# the folder changes.
function(quillspan_web_assets target)
  cmake_parse_arguments(W "" "DIR;FUNCTION" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${W_DIR}/*")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND web_assets_generator --input "${W_DIR}" --output "${out}" --function "${W_FUNCTION}"
    DEPENDS web_assets_generator ${files}
    COMMENT "Packing web assets of ${W_DIR}"
    VERBATIM)
  add_library(${target} STATIC "${out}")
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json)
endfunction()
