#pragma once
// Asset tables built from the test page folder by the same build step as the real page.

#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace cvh::shell::test {
std::vector<EmbeddedAsset> test_page_assets();
std::string test_page_script_hash();
std::vector<EmbeddedAsset> crlf_assets();
std::string crlf_script_hash();
std::vector<EmbeddedAsset> replies_page_assets();
std::string replies_page_script_hash();
std::vector<EmbeddedAsset> dead_page_assets();
std::string dead_page_script_hash();
}  // namespace cvh::shell::test
