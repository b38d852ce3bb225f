# cvh_embed_assets(<out.cpp> NAMESPACE <ns> ASSETS_FN <name> HASH_FN <name>
#                  BASE_DIR <dir> SCRIPT <file> FILES <file>...)
#
# Generates <out.cpp> defining `std::vector<EmbeddedAsset> <ns>::<ASSETS_FN>()` (keys
# "/<file>", files relative to BASE_DIR) and `std::string <ns>::<HASH_FN>()`, the policy
# hash of SCRIPT. Both steps re-run when a source file changes.
#
# The Linux build stores each file as one Brotli stream (the brotli CLI, then the host tool
# cvh_embedgen). The Windows build stores the files as they are, written by the CMake
# script embed_stored.cmake: there is no Brotli decoder for mingw-w64 to build against, and
# the page's bytes are mostly its pictures, which Brotli barely shrinks.
#
# A generated file is compiled on its own, never in a unity batch: it is nearly all data,
# and two of them in one target define the same file-local names.
if(WIN32)
  function(cvh_embed_assets out_cpp)
    cmake_parse_arguments(E "" "NAMESPACE;ASSETS_FN;HASH_FN;BASE_DIR;SCRIPT" "FILES" ${ARGN})
    set(sources)
    foreach(f ${E_FILES})
      list(APPEND sources ${E_BASE_DIR}/${f})
    endforeach()
    add_custom_command(
      OUTPUT ${out_cpp}
      COMMAND ${CMAKE_COMMAND} -DOUT=${out_cpp} -DNAMESPACE=${E_NAMESPACE} -DASSETS_FN=${E_ASSETS_FN}
              -DHASH_FN=${E_HASH_FN} -DBASE_DIR=${E_BASE_DIR} -DSCRIPT=${E_SCRIPT} "-DFILES=${E_FILES}"
              -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_stored.cmake
      DEPENDS ${sources} ${E_BASE_DIR}/${E_SCRIPT} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_stored.cmake
      COMMENT "Generating ${out_cpp}"
      VERBATIM)
    set_source_files_properties(${out_cpp} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endfunction()
  return()
endif()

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
  set_source_files_properties(${out_cpp} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
