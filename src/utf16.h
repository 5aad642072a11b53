// UTF-8 and UTF-16, both ways, for the Windows system calls. Portable so that
// it is tested and fuzzed natively too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// WTF-8 to UTF-16: a lone surrogate encoded in three bytes comes back as that
// surrogate; every byte of an invalid sequence becomes U+FFFD.
std::u16string toUtf16(std::string_view s);

// UTF-16 to WTF-8: pairs become one code point, lone surrogates are kept.
std::string fromUtf16(std::u16string_view w);

// Code point `cp` (at most 0x10FFFF; a surrogate too) appended to `out` in
// UTF-8.
void appendUtf8(std::string& out, uint32_t cp);
