// Buffers for secrets (key seeds, key file text, enrollment tokens): wiped before their memory is
// released or reused, never printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrad {

// Overwrites the bytes with zeros in a way the optimiser cannot drop.
void secure_wipe(void* data, std::size_t len) noexcept;

// A growable byte buffer whose every allocation is wiped before it is freed.
class SecretBytes {
public:
    using value_type = std::uint8_t;

    SecretBytes() = default;
    explicit SecretBytes(std::size_t n) { resize(n); }
    SecretBytes(const void* data, std::size_t n) { assign(data, n); }
    SecretBytes(const SecretBytes& other) { assign(other.data(), other.size()); }
    SecretBytes(SecretBytes&& other) noexcept : buf_(std::move(other.buf_)) {}
    SecretBytes& operator=(const SecretBytes& other) {
        if (this != &other) assign(other.data(), other.size());
        return *this;
    }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            wipe_all();
            buf_ = std::move(other.buf_);
        }
        return *this;
    }
    ~SecretBytes() { wipe_all(); }

    void assign(const void* data, std::size_t n);
    void append(const void* data, std::size_t n);
    void append(std::string_view s) { append(s.data(), s.size()); }
    void push_back(std::uint8_t b) { append(&b, 1); }
    void resize(std::size_t n);
    // Room for `n` bytes, so that a body of known size is written without regrowing.
    void reserve(std::size_t n) { reserve_wiped(n); }
    void clear() noexcept;

    std::uint8_t* data() noexcept { return buf_.data(); }
    const std::uint8_t* data() const noexcept { return buf_.data(); }
    std::size_t size() const noexcept { return buf_.size(); }
    bool empty() const noexcept { return buf_.empty(); }
    std::span<const std::uint8_t> bytes() const noexcept { return {buf_.data(), buf_.size()}; }
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(buf_.data()), buf_.size()};
    }

private:
    void reserve_wiped(std::size_t n);
    void wipe_all() noexcept;
    std::vector<std::uint8_t> buf_;
};

// Wipes a std::string's whole allocation (not just its length) and empties it.
void wipe_string(std::string& s) noexcept;

}  // namespace ostrad
