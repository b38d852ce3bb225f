# The test pages that the asset tests of both systems serve, embedded into GEN: a page with
# its script, and one whose files hold carriage returns and every byte value.
function(cvh_embed_test_pages gen)
  set(page ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/page)
  cvh_embed_assets(${gen}/test_page_assets.cpp
    NAMESPACE cvh::shell::test
    ASSETS_FN test_page_assets
    HASH_FN test_page_script_hash
    BASE_DIR ${page}
    SCRIPT test.js
    FILES index.html test.js style.css about.html sub/index.html)
  cvh_embed_assets(${gen}/crlf_assets.cpp
    NAMESPACE cvh::shell::test
    ASSETS_FN crlf_assets
    HASH_FN crlf_script_hash
    BASE_DIR ${page}
    SCRIPT crlf.js
    FILES crlf.js bytes.bin)
endfunction()
