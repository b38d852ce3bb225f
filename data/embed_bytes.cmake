# cmake -DINPUT=file -DOUTPUT=file.cpp -DHEADER=name.hpp -DSYMBOL=ns::fn -P embed_bytes.cmake
# Writes OUTPUT: the function SYMBOL answering the bytes of INPUT.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " bytes "${bytes}")
string(REGEX MATCH "^(.*)::([^:]+)$" _ "${SYMBOL}")
set(ns "${CMAKE_MATCH_1}")
set(fn "${CMAKE_MATCH_2}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.\n#include \"${HEADER}\"\n\nnamespace ${ns} {\n"
  "namespace {\nconst std::uint8_t kBytes[] = {\n    ${bytes}\n};\n}  // namespace\n\n"
  "std::span<const std::uint8_t> ${fn}() { return kBytes; }\n\n}  // namespace ${ns}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
