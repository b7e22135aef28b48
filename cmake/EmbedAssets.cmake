# bv_embed_assets(TARGET <library> FUNCTION <name> OUTPUT <file.cpp> ENTRIES <path> <file> ...)
#
# Compresses each file with Brotli at build time and writes a C++ source that defines
# `std::span<const bv::ui::EmbeddedAsset> bv::ui::<name>()`: one entry per file with its URL
# path, its MIME type (from the file name), the compressed bytes and the uncompressed size.
# The source is added to <library>. Paths start with "/"; each must be unique.
set(BV_EMBED_ASSETS_GENERATOR "${CMAKE_CURRENT_LIST_DIR}/EmbedAssetsGenerate.cmake")

# The MIME type the shell serves an asset with, from its file name; empty when unknown.
# (The generator includes this file for this function alone.)
function(bv_asset_mime_type path out)
  set(mime "")
  if(path MATCHES "\\.html$")
    set(mime "text/html; charset=utf-8")
  elseif(path MATCHES "\\.m?js$")
    set(mime "text/javascript; charset=utf-8")
  elseif(path MATCHES "\\.css$")
    set(mime "text/css; charset=utf-8")
  elseif(path MATCHES "\\.woff2$")
    set(mime "font/woff2")
  elseif(path MATCHES "\\.svg$")
    set(mime "image/svg+xml")
  elseif(path MATCHES "\\.png$")
    set(mime "image/png")
  endif()
  set(${out} "${mime}" PARENT_SCOPE)
endfunction()

function(bv_embed_assets)
  cmake_parse_arguments(E "" "TARGET;FUNCTION;OUTPUT" "ENTRIES" ${ARGN})
  list(LENGTH E_ENTRIES n)
  math(EXPR odd "${n} % 2")
  if(n EQUAL 0 OR odd)
    message(FATAL_ERROR "bv_embed_assets: ENTRIES takes pairs of a URL path and a file")
  endif()
  find_program(BV_BROTLI brotli REQUIRED)

  get_filename_component(work "${E_OUTPUT}" NAME_WE)
  set(work "${CMAKE_CURRENT_BINARY_DIR}/${work}.d")
  set(manifest "")
  set(compressed "")
  set(sources "")
  set(seen "")
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET E_ENTRIES ${i} path)
    list(GET E_ENTRIES ${j} file)
    if(NOT path MATCHES "^/[A-Za-z0-9._/@-]+$")
      message(FATAL_ERROR "bv_embed_assets: bad asset path '${path}'")
    endif()
    if(path IN_LIST seen)
      message(FATAL_ERROR "bv_embed_assets: asset path '${path}' given twice")
    endif()
    list(APPEND seen "${path}")
    bv_asset_mime_type("${path}" mime)
    if(NOT mime)
      message(FATAL_ERROR "bv_embed_assets: no MIME type known for '${path}'")
    endif()
    string(MAKE_C_IDENTIFIER "${path}" id)
    set(br "${work}/${id}.br")
    add_custom_command(
      OUTPUT "${br}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${work}"
      COMMAND "${BV_BROTLI}" --quality=11 --force "--output=${br}" "${file}"
      DEPENDS "${file}"
      COMMENT "Compressing ${path}"
      VERBATIM)
    list(APPEND compressed "${br}")
    list(APPEND sources "${file}")
    string(APPEND manifest "${path}\t${file}\t${br}\n")
  endforeach()

  set(manifest_file "${work}.manifest")
  file(CONFIGURE OUTPUT "${manifest_file}" CONTENT "${manifest}")
  add_custom_command(
    OUTPUT "${E_OUTPUT}"
    COMMAND "${CMAKE_COMMAND}" "-DMANIFEST=${manifest_file}" "-DOUTPUT=${E_OUTPUT}"
            "-DFUNCTION=${E_FUNCTION}" -P "${BV_EMBED_ASSETS_GENERATOR}"
    DEPENDS ${compressed} ${sources} "${manifest_file}" "${BV_EMBED_ASSETS_GENERATOR}"
    COMMENT "Embedding ${E_FUNCTION}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE "${E_OUTPUT}")
endfunction()
