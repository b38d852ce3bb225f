# cvh_embed_files(OUT FUNCTION NAME FILES f1 f2 ...) writes the C++ source OUT that defines
# `std::string_view NAME(std::string_view file_name)`: the bytes of the file of that name
# (the last part of its path), empty for an unknown name. Tests use it for their fixtures,
# so a test program carries its data wherever it runs (under Wine included).
function(cvh_embed_files out)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FUNCTION" "FILES")
  set(body "")
  set(table "")
  set(i 0)
  foreach(file IN LISTS arg_FILES)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(READ ${file} hex HEX)
    string(LENGTH "${hex}" n)
    math(EXPR n "${n} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
    get_filename_component(name ${file} NAME)
    string(APPEND body "const unsigned char f${i}[] = {${hex}0};\n")
    string(APPEND table "    {\"${name}\", {reinterpret_cast<const char*>(f${i}), ${n}}},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  file(CONFIGURE OUTPUT ${out} CONTENT "// Made by cvh_embed_files (cmake/embed.cmake); do not edit.
#include <string_view>
#include <utility>
namespace {
${body}const std::pair<std::string_view, std::string_view> files[] = {
${table}};
}  // namespace
std::string_view ${arg_FUNCTION}(std::string_view file_name) {
    for (const auto& [name, bytes] : files)
        if (name == file_name) return bytes;
    return {};
}
" @ONLY)
endfunction()
