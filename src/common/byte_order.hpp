// Fixed-width integers read from and written to byte buffers in a given byte order, for the wire
// formats (length prefixes, the multiplexer's frame headers). The pointer must reach the whole
// width; nothing here checks bounds or alignment.
//
// Written as shifts on purpose: they are constexpr, independent of the host's byte order, and
// g++ and clang turn each one into a single load or store (with a byte swap where needed).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace ostrad {

// The types a byte buffer is made of: char (std::string), unsigned char (std::uint8_t) and std::byte.
template <class T>
concept ByteType = std::same_as<std::remove_const_t<T>, char> || std::same_as<std::remove_const_t<T>, unsigned char> ||
                   std::same_as<std::remove_const_t<T>, std::byte>;

namespace detail {

template <ByteType B>
constexpr std::uint8_t byte_at(const B* p, std::size_t i) noexcept {
    return static_cast<std::uint8_t>(p[i]);
}

// Byte I of the buffer is the one with weight 256^shift(I); the fold expressions spell every
// byte out, which the compilers' byte-swap and store-merging passes recognise.
template <class U, bool Big, ByteType B, std::size_t... I>
constexpr U load(const B* p, std::index_sequence<I...>) noexcept {
    return static_cast<U>(((static_cast<U>(byte_at(p, I)) << (8 * (Big ? sizeof(U) - 1 - I : I))) | ...));
}

template <class U, bool Big, ByteType B, std::size_t... I>
constexpr void store(B* p, U v, std::index_sequence<I...>) noexcept {
    ((p[I] = static_cast<B>(static_cast<std::uint8_t>(v >> (8 * (Big ? sizeof(U) - 1 - I : I))))), ...);
}

}  // namespace detail

// The integer of type U (std::uint16_t, std::uint32_t, std::uint64_t) stored at `p`, most
// significant byte first (load_be) or last (load_le).
template <std::unsigned_integral U, ByteType B>
constexpr U load_be(const B* p) noexcept {
    return detail::load<U, true>(p, std::make_index_sequence<sizeof(U)>());
}
template <std::unsigned_integral U, ByteType B>
constexpr U load_le(const B* p) noexcept {
    return detail::load<U, false>(p, std::make_index_sequence<sizeof(U)>());
}

// Writes `v` as the sizeof(U) bytes at `p`. U is always given, never deduced from `v`:
// store_be<std::uint32_t>(p, n) writes four bytes whatever the type of n.
template <std::unsigned_integral U, ByteType B>
    requires(!std::is_const_v<B>)
constexpr void store_be(B* p, std::type_identity_t<U> v) noexcept {
    detail::store<U, true>(p, v, std::make_index_sequence<sizeof(U)>());
}
template <std::unsigned_integral U, ByteType B>
    requires(!std::is_const_v<B>)
constexpr void store_le(B* p, std::type_identity_t<U> v) noexcept {
    detail::store<U, false>(p, v, std::make_index_sequence<sizeof(U)>());
}

}  // namespace ostrad
