# cmake -DOUT=<out.cpp> -DNAMESPACE=<ns> -DASSETS_FN=<name> -DHASH_FN=<name> -DBASE_DIR=<dir>
#       -DSCRIPT=<file> -DFILES=<file;...> -P embed_stored.cmake
#
# The asset table with each file stored as it is (the Windows build's form; see
# EmbedAssets.cmake). The policy hash of SCRIPT, one of the files, is taken from the stored
# bytes when asked for (script_policy_hash): CMake reads no text with its CRs kept, and the
# hash must be that of exactly the bytes served.

list(FIND FILES ${SCRIPT} script_index)
if(script_index LESS 0)
  message(FATAL_ERROR "embed_stored.cmake: the script ${SCRIPT} is not one of the files")
endif()

set(arrays "")
set(rows "")
set(i 0)
foreach(f ${FILES})
  file(READ ${BASE_DIR}/${f} hex HEX)
  string(LENGTH "${hex}" n)
  if(n EQUAL 0)
    message(FATAL_ERROR "embed_stored.cmake: ${BASE_DIR}/${f} is empty")
  endif()
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REPEAT "0x..," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n    " hex "${hex}")
  string(APPEND arrays "const std::uint8_t asset_${i}[] = {\n    ${hex}};\n")
  string(APPEND rows "        {\"/${f}\", {asset_${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()

# Written through a temporary so an interrupted build never leaves half a source.
file(WRITE ${OUT}.tmp "// Generated at build time by embed_stored.cmake from the front-end files. Do not edit.
#include <cstdint>
#include <string>
#include <vector>

#include \"shell/decompress.hpp\"
#include \"shell/shell.hpp\"

namespace ${NAMESPACE} {
namespace {
${arrays}}  // namespace

std::vector<::cvh::shell::EmbeddedAsset> ${ASSETS_FN}() {
    return {
${rows}    };
}

std::string ${HASH_FN}() { return ::cvh::shell::script_policy_hash(asset_${script_index}); }

}  // namespace ${NAMESPACE}
")
file(RENAME ${OUT}.tmp ${OUT})
