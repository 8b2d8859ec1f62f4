#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// UTF-8, decoded one way for the whole vault: strictly (no overlong forms,
// no surrogates, nothing past U+10FFFF).
namespace oxlet::trimvault {

// The code point that begins at `at` in `text`, advancing `at` past it;
// nothing, `at` unchanged, where `text` is not well-formed UTF-8 there.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& at);

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace oxlet::trimvault
