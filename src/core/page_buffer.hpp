#pragma once
// The buffer of a bulk read or write (a file hashed, a download's body on its way to the
// disk): its first byte starts a memory page.
//
// Where such a buffer starts decides how fast the kernel copies into or out of it. A large
// heap block starts 16 bytes past a page boundary (the allocator's header in front of a
// block it maps), and some processors copy into a destination 8 or 16 bytes off a 32-byte
// boundary about three times slower than into an aligned one, which showed as twice the
// system time of the same read into an aligned buffer. A page-aligned start is aligned for
// every copy routine, whatever the processor or the allocator, and a whole number of pages
// read or written at a time keeps the next piece aligned in the file as well.

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <utility>

namespace cvh {

class PageBuffer {
public:
    // The smallest page of the systems the launcher runs on.
    static constexpr std::size_t kPage = 4096;

    PageBuffer() = default;
    // `size` bytes, not cleared.
    explicit PageBuffer(std::size_t size)
        : data_(static_cast<std::uint8_t*>(::operator new(size, std::align_val_t{kPage}))), size_(size) {}
    PageBuffer(PageBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    PageBuffer& operator=(PageBuffer&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    ~PageBuffer() { release(); }

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::span<std::uint8_t> bytes() noexcept { return {data_, size_}; }

private:
    void release() noexcept {
        if (data_) ::operator delete(data_, std::align_val_t{kPage});
        data_ = nullptr;
        size_ = 0;
    }

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace cvh
