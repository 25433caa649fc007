/*
 * Keeps secret bytes from outliving their use: each SecretBytes path that shrinks, empties or
 * drops its buffer first overwrites the affected bytes with OPENSSL_cleanse. Growth copies into a
 * new allocation and wipes the old one before the vector frees it.
 */
#include "common/secret.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace ostrad {

void secure_wipe(void* data, std::size_t len) noexcept {
    if (data != nullptr && len != 0) OPENSSL_cleanse(data, len);
}

void SecretBytes::reserve_wiped(std::size_t n) {
    if (n <= buf_.capacity()) return;
    // Grow by hand so that the old allocation is wiped before the vector frees it.
    std::vector<std::uint8_t> bigger;
    // Doubling keeps repeated appends cheap: capacity 16 and n 20 reserve 32, while n 40 reserves
    // 40.
    bigger.reserve(std::max(n, buf_.capacity() * 2));
    bigger.assign(buf_.begin(), buf_.end());
    wipe_all();
    buf_ = std::move(bigger);
}

void SecretBytes::assign(const void* data, std::size_t n) {
    clear();
    append(data, n);
}

void SecretBytes::append(const void* data, std::size_t n) {
    if (n == 0) return;
    reserve_wiped(buf_.size() + n);
    const auto* p = static_cast<const std::uint8_t*>(data);
    buf_.insert(buf_.end(), p, p + n);
}

void SecretBytes::resize(std::size_t n) {
    // Shrinking wipes the dropped tail, which the vector would otherwise leave intact in its spare
    // capacity; growing fills with zeros.
    if (n < buf_.size()) secure_wipe(buf_.data() + n, buf_.size() - n);
    reserve_wiped(n);
    buf_.resize(n, 0);
}

void SecretBytes::clear() noexcept {
    secure_wipe(buf_.data(), buf_.size());
    buf_.clear();
}

void SecretBytes::wipe_all() noexcept {
    secure_wipe(buf_.data(), buf_.capacity());
    buf_.clear();
}

void wipe_string(std::string& s) noexcept {
    secure_wipe(s.data(), s.capacity());
    s.clear();
}

}  // namespace ostrad
