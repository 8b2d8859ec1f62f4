/*
 * Decodes UTF-8 one code point at a time, and checks a whole text by running that decoder wherever
 * an eight-byte ASCII test does not apply.
 */
#include "Utf8.hpp"

#include <cstdint>
#include <cstring>

namespace oxlet::trimvault {

// `at` must be below `text.size()`, since the lead byte is read before any length check.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    char32_t lowest = 0;  // smallest code point of this length: no overlong forms
    if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        lowest = 0x10000;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        lowest = 0x800;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        lowest = 0x80;
    } else if (lead >= 0x80) {
        // 0x80 to 0xC1 and 0xF5 to 0xFF begin no well-formed sequence.
        return std::nullopt;
    }
    if (length > text.size() - at) return std::nullopt;
    // The mask keeps the lead's payload bits: for C3 A9, 0xC3 & 0x1F is 3, then (3 << 6) | 0x29
    // gives U+00E9.
    char32_t code_point = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        code_point = (code_point << 6) | (next & 0x3Fu);
    }
    const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    // The lead alone does not settle the range: E0 80 80 gives 0, below 0x800, and F4 90 80 80
    // gives 0x110000.
    if (code_point < lowest || code_point > 0x10FFFF || surrogate) return std::nullopt;
    at += length;
    return code_point;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // ASCII eight bytes at a time: most of a calibration text.
        std::uint64_t eight = 0;
        if (text.size() - i >= sizeof eight) {
            std::memcpy(&eight, text.data() + i, sizeof eight);
            // Tests every byte's top bit, so byte order does not matter.
            if ((eight & 0x8080808080808080u) == 0) {
                i += sizeof eight;
                continue;
            }
        }
        if (!decode_utf8(text, i)) return false;
    }
    return true;
}

}  // namespace oxlet::trimvault
