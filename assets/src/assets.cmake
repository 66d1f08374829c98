# The embedded web sites: a packer run at build time turns each site's output directory into one
# zstd archive, which is assembled into read-only data of vantu_assets.
set(VANTU_CONSOLE_DIR "${VANTU_ROOT}/assets/console/dist" CACHE PATH "Build output of the admin web console")
set(VANTU_DOCS_DIR "${VANTU_ROOT}/assets/docs/out" CACHE PATH "Static export of the documentation site")

add_executable(vantu_asset_pack
  ${CMAKE_CURRENT_LIST_DIR}/pack_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/archive.cpp)
target_link_libraries(vantu_asset_pack PRIVATE vantu_flags PkgConfig::ZSTD fmt::fmt)

function(_vantu_embed_site name dir)
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS "${dir}/*")
  set(_blob "${CMAKE_CURRENT_BINARY_DIR}/${name}.archive.zst")
  add_custom_command(OUTPUT ${_blob}
    COMMAND vantu_asset_pack "${dir}" "${_blob}"
    DEPENDS vantu_asset_pack ${_files}
    COMMENT "Packing the ${name} site"
    VERBATIM)
  set(VANTU_BLOB_SYM "vantu_assets_${name}_blob")
  set(VANTU_BLOB_FILE "${_blob}")
  set(_src "${CMAKE_CURRENT_BINARY_DIR}/${name}_blob.cpp")
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed.cpp.in ${_src} @ONLY)
  set_source_files_properties(${_src} PROPERTIES OBJECT_DEPENDS ${_blob})
  set(_vantu_blob_src_${name} ${_src} ${_blob} PARENT_SCOPE)
endfunction()
_vantu_embed_site(console "${VANTU_CONSOLE_DIR}")
_vantu_embed_site(docs "${VANTU_DOCS_DIR}")

vantu_library(vantu_assets
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/archive.cpp
    ${CMAKE_CURRENT_LIST_DIR}/embedded.cpp
    ${_vantu_blob_src_console}
    ${_vantu_blob_src_docs}
  DEPS PkgConfig::ZSTD fmt::fmt Threads::Threads)
set_property(GLOBAL APPEND PROPERTY VANTU_PROGRAM_LIBS vantu_assets)

vantu_test(assets_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/archive_test.cpp
  DEPS vantu_assets PkgConfig::ZSTD
  LABELS assets)
