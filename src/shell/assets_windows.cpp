// The Windows build has no window yet, so it embeds no page: the asset table is empty
// and the test bridge there serves the command channel and the events alone.
#include <cstdio>
#include <cstdlib>

#include "shell/decompress.hpp"
#include "shell/shell.hpp"

namespace cvh::shell {

std::vector<EmbeddedAsset> embedded_assets() { return {}; }

std::string embedded_script_hash() { return {}; }

// Only reached with a table of assets, which this build never makes.
std::string decompress_asset(const EmbeddedAsset& asset) {
    std::fprintf(stderr, "embedded asset %s cannot be decompressed: the Windows build embeds no page\n",
                 asset.key.c_str());
    std::abort();
}

}  // namespace cvh::shell
