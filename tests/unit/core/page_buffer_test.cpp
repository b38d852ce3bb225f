#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/page_buffer.hpp"

namespace cvh {
namespace {

bool page_aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % PageBuffer::kPage == 0; }

// Every size starts on a page, the large ones too (where a plain heap block starts 16
// bytes past one), and a move hands the same bytes on.
TEST(PageBuffer, StartsOnAPageAtEverySizeAndMovesItsBytes) {
    std::vector<PageBuffer> kept;
    for (std::size_t size : {std::size_t{1}, std::size_t{100}, PageBuffer::kPage, std::size_t{128 * 1024},
                             std::size_t{256 * 1024 + 1}, std::size_t{4 << 20}}) {
        PageBuffer b(size);
        ASSERT_EQ(b.size(), size);
        EXPECT_TRUE(page_aligned(b.data())) << size;
        std::memset(b.data(), 0x5a, b.size());
        const std::uint8_t* at = b.data();
        PageBuffer moved(std::move(b));
        EXPECT_EQ(moved.data(), at);
        EXPECT_EQ(b.data(), nullptr);
        EXPECT_EQ(b.size(), 0u);
        EXPECT_EQ(moved.bytes().back(), 0x5a);
        kept.push_back(std::move(moved));  // several alive at once, each its own block
    }
    PageBuffer replaced(10);
    replaced = std::move(kept.back());
    EXPECT_EQ(replaced.size(), std::size_t{4 << 20});
    EXPECT_TRUE(page_aligned(replaced.data()));
}

}  // namespace
}  // namespace cvh
