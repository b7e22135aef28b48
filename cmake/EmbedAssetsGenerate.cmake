# Script mode: cmake -DMANIFEST=<file> -DOUTPUT=<file.cpp> -DFUNCTION=<name> -P EmbedAssetsGenerate.cmake
# The manifest has one line per asset: URL path, source file, Brotli file (tab-separated).
include("${CMAKE_CURRENT_LIST_DIR}/EmbedAssets.cmake")
file(STRINGS "${MANIFEST}" lines)
set(arrays "")
set(table "")
set(index 0)
foreach(line IN LISTS lines)
  string(REPLACE "\t" ";" fields "${line}")
  list(GET fields 0 path)
  list(GET fields 1 source)
  list(GET fields 2 br)
  bv_asset_mime_type("${path}" mime)
  file(SIZE "${source}" size)
  file(READ "${br}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  if(hex_length EQUAL 0)
    message(FATAL_ERROR "empty compressed asset ${br}")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "// ${path}\nconstexpr unsigned char kAsset${index}[] = {\n    ${bytes}\n};\n\n")
  string(APPEND table "    {\"${path}\", \"${mime}\", kAsset${index}, ${size}u},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated at build time from the assets' files; do not edit.
#include <span>

#include \"ui/embedded_assets.h\"

namespace bv::ui {
namespace {

${arrays}constexpr EmbeddedAsset kTable[] = {
${table}};

}  // namespace

std::span<const EmbeddedAsset> ${FUNCTION}() { return kTable; }

}  // namespace bv::ui
")
file(WRITE "${OUTPUT}" "${content}")
