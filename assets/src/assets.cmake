# The embedded web sites: a packer run at build time turns each site's output directory into one
# zstd archive, which is assembled into read-only data of vantu_assets.
#
# With VANTU_CONSOLE / VANTU_DOCS on (the default) the build renders each site from its sources with
# the locked npm toolchain in assets/node_modules (installed by scripts/install-deps.sh), offline,
# into the build tree, and embeds that. Off, the site directory variables below are used as given
# (a missing directory embeds nothing and the program shows its built-in page).
option(VANTU_CONSOLE "Build the admin web console from assets/console and embed it" ON)
option(VANTU_DOCS "Build the documentation site from assets/docs and embed it" ON)
set(VANTU_CONSOLE_DIR "${VANTU_ROOT}/assets/console/dist" CACHE PATH "Build output of the admin web console")
set(VANTU_DOCS_DIR "${VANTU_ROOT}/assets/docs/out" CACHE PATH "Static export of the documentation site")

set(_vantu_web "${VANTU_ROOT}/assets")
set(_vantu_web_out "${CMAKE_BINARY_DIR}/assets/site")
if(VANTU_CONSOLE OR VANTU_DOCS)
  if(NOT EXISTS "${_vantu_web}/node_modules/.package-lock.json")
    message(FATAL_ERROR "assets/node_modules is missing: run scripts/install-deps.sh (it runs npm ci for "
      "the console and the documentation site), or configure with -DVANTU_CONSOLE=OFF -DVANTU_DOCS=OFF "
      "to build without them (the program then shows its built-in pages)")
  endif()
  find_program(VANTU_NODE node)
  if(NOT VANTU_NODE)
    message(FATAL_ERROR "node is missing: run scripts/install-deps.sh, or configure with -DVANTU_CONSOLE=OFF -DVANTU_DOCS=OFF")
  endif()
endif()

# _vantu_web_site(<name> <enabled> <dir variable> <command...>): when enabled, points the directory
# variable at the build tree and adds the rule that renders the site there; sets
# _vantu_site_stamp_<name> to the rule's output (empty when disabled). Files outside the site's
# directory that the rule reads are listed in _vantu_site_inputs_<name>.
function(_vantu_web_site name enabled dirvar)
  set(_dir "${_vantu_web_out}/${name}")
  set(_stamp "${_vantu_web_out}/${name}.stamp")
  if(enabled)
    set(${dirvar} "${_dir}" CACHE PATH "" FORCE)
    file(GLOB_RECURSE _src CONFIGURE_DEPENDS
      "${_vantu_web}/${name}/*.js" "${_vantu_web}/${name}/*.mjs" "${_vantu_web}/${name}/*.css"
      "${_vantu_web}/${name}/*.html" "${_vantu_web}/${name}/*.md" "${_vantu_web}/${name}/*.svg")
    list(FILTER _src EXCLUDE REGEX "/(dist|out)/|\\.test\\.js$")
    string(REPLACE "@OUT@" "${_dir}" _cmd "${ARGN}")
    add_custom_command(OUTPUT ${_stamp}
      COMMAND ${_cmd}
      COMMAND ${CMAKE_COMMAND} -E touch ${_stamp}
      WORKING_DIRECTORY "${_vantu_web}"
      DEPENDS ${_src} ${_vantu_site_inputs_${name}} "${_vantu_web}/package-lock.json"
      COMMENT "Building the ${name} site"
      VERBATIM)
    set(_vantu_site_stamp_${name} ${_stamp} PARENT_SCOPE)
  else()
    # A directory left from an earlier build with the site on is not embedded again.
    if("${${dirvar}}" STREQUAL "${_dir}")
      set(${dirvar} "${_vantu_web}/${name}/none" CACHE PATH "" FORCE)
    endif()
    set(_vantu_site_stamp_${name} "" PARENT_SCOPE)
  endif()
endfunction()
_vantu_web_site(console "${VANTU_CONSOLE}" VANTU_CONSOLE_DIR
  "${VANTU_NODE}" node_modules/vite/bin/vite.js build --config console/vite.config.js --outDir @OUT@ --emptyOutDir)
# The docs site is built by VitePress (docs/.vitepress holds its configuration); it packs the Helm
# chart of charts/ into the site, and its logo is a PNG beside the SVGs.
file(GLOB_RECURSE _vantu_site_inputs_docs CONFIGURE_DEPENDS
  "${_vantu_web}/docs/*.png" "${VANTU_ROOT}/charts/vantu/*" "${VANTU_ROOT}/charts/local-pv-example.yaml")
_vantu_web_site(docs "${VANTU_DOCS}" VANTU_DOCS_DIR "${VANTU_NODE}" docs/build.mjs @OUT@)

add_executable(vantu_asset_pack
  ${CMAKE_CURRENT_LIST_DIR}/pack_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/archive.cpp)
target_link_libraries(vantu_asset_pack PRIVATE vantu_flags PkgConfig::ZSTD fmt::fmt)

function(_vantu_embed_site name dir)
  if(_vantu_site_stamp_${name})
    # A site rendered by this build is repacked whenever its rule ran. Its directory is never
    # globbed: the glob would run before the build writes it and find it changed on the next
    # build, which would configure the tree again for nothing.
    set(_files ${_vantu_site_stamp_${name}})
  else()
    file(GLOB_RECURSE _files CONFIGURE_DEPENDS "${dir}/*")
  endif()
  set(_blob "${CMAKE_CURRENT_BINARY_DIR}/${name}.archive.zst")
  # The archive's digest, included by the embedding source: a compiler cache hashes that source
  # and its includes, never the file `.incbin` reads, and would hand back the old archive.
  set(_digest "${CMAKE_CURRENT_BINARY_DIR}/${name}.archive.digest.inc")
  add_custom_command(OUTPUT ${_blob} ${_digest}
    COMMAND vantu_asset_pack "${dir}" "${_blob}"
    COMMAND ${CMAKE_COMMAND} -DBLOB=${_blob} -DOUT=${_digest} -DSYM=vantu_assets_${name}_blob
      -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/blob_digest.cmake
    DEPENDS vantu_asset_pack ${_files} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/blob_digest.cmake
    COMMENT "Packing the ${name} site"
    VERBATIM)
  set(VANTU_BLOB_SYM "vantu_assets_${name}_blob")
  set(VANTU_BLOB_FILE "${_blob}")
  set(VANTU_BLOB_DIGEST "${_digest}")
  set(_src "${CMAKE_CURRENT_BINARY_DIR}/${name}_blob.cpp")
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed.cpp.in ${_src} @ONLY)
  # Compiled apart: a unity batch would not rebuild for OBJECT_DEPENDS of one of its sources.
  set_source_files_properties(${_src} PROPERTIES OBJECT_DEPENDS "${_blob};${_digest}" SKIP_UNITY_BUILD_INCLUSION ON)
  set(_vantu_blob_src_${name} ${_src} ${_blob} ${_digest} PARENT_SCOPE)
endfunction()
_vantu_embed_site(console "${VANTU_CONSOLE_DIR}")
_vantu_embed_site(docs "${VANTU_DOCS_DIR}")

vantu_library(vantu_assets
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/archive.cpp
    ${CMAKE_CURRENT_LIST_DIR}/embedded.cpp
    ${_vantu_blob_src_console}
    ${_vantu_blob_src_docs}
  # The compiler's dependency file does not name an .incbin file: each blob source compiles on its
  # own, so that its OBJECT_DEPENDS on the archive rebuilds it when a page changes.
  UNITY_APART ${_vantu_blob_src_console} ${_vantu_blob_src_docs}
  DEPS PkgConfig::ZSTD fmt::fmt Threads::Threads)

vantu_test(assets_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/archive_test.cpp
  DEPS vantu_assets PkgConfig::ZSTD
  LABELS assets)

# The console archive this build embeds, listed and checked against the layout the admin server
# relies on (skipped without the console).
vantu_test(console_archive_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/console_archive_test.cpp
  DEPS vantu_assets
  LABELS assets)
