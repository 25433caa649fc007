// A ring of bytes: the in-memory pipe's bounded buffer and a multiplexed stream's receive buffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace ostrad::tunnel {

class ByteRing {
public:
    ByteRing() = default;
    explicit ByteRing(std::size_t capacity) { reallocate(capacity); }

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return cap_; }
    bool empty() const noexcept { return size_ == 0; }
    void clear() noexcept {
        size_ = 0;
        head_ = 0;
    }

    // Copies in as much of the `n` bytes at `p` as there is room for; returns how many.
    std::size_t push(const std::uint8_t* p, std::size_t n) noexcept {
        n = std::min(n, cap_ - size_);
        if (n == 0) return 0;
        std::size_t tail = (head_ + size_) % cap_;
        std::size_t first = std::min(n, cap_ - tail);
        std::memcpy(data_.get() + tail, p, first);
        std::memcpy(data_.get(), p + first, n - first);
        size_ += n;
        return n;
    }
    // Copies in all `n` bytes, growing the buffer (to 16 KiB at least, by doubling) when they do
    // not fit.
    void append(const std::uint8_t* p, std::size_t n) {
        if (size_ + n > cap_) {
            std::size_t cap = std::max<std::size_t>(cap_ * 2, 16384);
            while (cap < size_ + n) cap *= 2;
            reallocate(cap);
        }
        push(p, n);
    }
    // Copies out up to `n` bytes into `dst`; returns how many.
    std::size_t pop(std::uint8_t* dst, std::size_t n) noexcept {
        n = std::min(n, size_);
        if (n == 0) return 0;
        std::size_t first = std::min(n, cap_ - head_);
        std::memcpy(dst, data_.get() + head_, first);
        std::memcpy(dst + first, data_.get(), n - first);
        head_ = (head_ + n) % cap_;
        size_ -= n;
        if (size_ == 0) head_ = 0;
        return n;
    }

private:
    // Moves the bytes held into a buffer of `cap` bytes (at least size()). Uninitialised: only
    // the bytes copied in are ever read, and zeroing would touch every page of a buffer that may
    // grow to a whole receive window.
    void reallocate(std::size_t cap) {
        auto next = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
        std::size_t n = size_;
        pop(next.get(), n);
        data_ = std::move(next);
        cap_ = cap;
        head_ = 0;
        size_ = n;
    }

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t cap_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace ostrad::tunnel
