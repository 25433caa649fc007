#pragma once
// OSTRAD_ASAN is 1 when this file is compiled with AddressSanitizer. g++ defines
// __SANITIZE_ADDRESS__ for it; clang answers __has_feature(address_sanitizer) instead.
#if defined(__SANITIZE_ADDRESS__)
#define OSTRAD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTRAD_ASAN 1
#endif
#endif
#ifndef OSTRAD_ASAN
#define OSTRAD_ASAN 0
#endif
