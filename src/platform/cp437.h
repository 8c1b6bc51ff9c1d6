// Code page 437: every text the system shows is a byte string in it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The Unicode code point a code page 437 byte stands for on screen.
char32_t Cp437ToUnicode(uint8_t ch);
// UTF-8 of one code page 437 byte.
std::string Cp437ToUtf8(uint8_t ch);
std::string Cp437ToUtf8(std::string_view text);
// UTF-8 text to code page 437 bytes; characters without a place read as '?'.
std::string Utf8ToCp437(std::string_view utf8);

}  // namespace platform

// Box and shade characters written readably: Cp("╒═╕") gives D5 CD B8.
inline std::string Cp(std::string_view utf8) { return platform::Utf8ToCp437(utf8); }
