# cvh_embed_assets(<out.cpp> NAMESPACE <ns> ASSETS_FN <name> HASH_FN <name>
#                  BASE_DIR <dir> SCRIPT <file> FILES <file>...)
#
# Compresses each file (relative to BASE_DIR) with the brotli CLI and generates <out.cpp>
# defining `std::vector<EmbeddedAsset> <ns>::<ASSETS_FN>()` (keys "/<file>") and
# `std::string <ns>::<HASH_FN>()`, the policy hash of SCRIPT. Both steps re-run when a
# source file changes.
find_program(CVH_BROTLI brotli REQUIRED)

function(cvh_embed_assets out_cpp)
  cmake_parse_arguments(E "" "NAMESPACE;ASSETS_FN;HASH_FN;BASE_DIR;SCRIPT" "FILES" ${ARGN})
  get_filename_component(out_dir ${out_cpp} DIRECTORY)
  set(args)
  set(streams)
  foreach(f ${E_FILES})
    string(MAKE_C_IDENTIFIER "${E_ASSETS_FN}_${f}" id)
    set(br ${out_dir}/${id}.br)
    add_custom_command(
      OUTPUT ${br}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND ${CVH_BROTLI} --quality=11 --force --output=${br} ${E_BASE_DIR}/${f}
      DEPENDS ${E_BASE_DIR}/${f}
      COMMENT "Compressing ${f}"
      VERBATIM)
    list(APPEND args "/${f}=${br}")
    list(APPEND streams ${br})
  endforeach()
  add_custom_command(
    OUTPUT ${out_cpp}
    COMMAND cvh_embedgen --out ${out_cpp} --namespace ${E_NAMESPACE}
            --assets-fn ${E_ASSETS_FN} --hash-fn ${E_HASH_FN}
            --script ${E_BASE_DIR}/${E_SCRIPT} ${args}
    DEPENDS cvh_embedgen ${streams} ${E_BASE_DIR}/${E_SCRIPT}
    COMMENT "Generating ${out_cpp}"
    VERBATIM)
endfunction()
