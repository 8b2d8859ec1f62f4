#include "Threshold.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <locale.h>

namespace oxlet::trimvault {

std::optional<float> parse_threshold(std::string_view text) {
    // yaml-cpp reads the number with a stream, whose grammar and limits
    // differ between C++ libraries (libc++ takes "0x10" and refuses
    // subnormals); this is libstdc++'s, which strtof completes.
    for (const char* spelling : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) {
        if (text == spelling) return std::numeric_limits<float>::infinity();
    }
    for (const char* spelling : {"-.inf", "-.Inf", "-.INF"}) {
        if (text == spelling) return -std::numeric_limits<float>::infinity();
    }
    for (const char* spelling : {".nan", ".NaN", ".NAN"}) {
        if (text == spelling) return std::numeric_limits<float>::quiet_NaN();
    }
    // White space may follow the number (the stream skips it), not precede it.
    while (!text.empty() &&
           std::string_view(" \t\n\v\f\r").find(text.back()) != std::string_view::npos) {
        text.remove_suffix(1);
    }
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - start;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    // strtof rounds correctly, as the stream (which calls it) does; in the
    // "C" locale, whatever locale the program has set.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    const std::string number(text);
    char* stop = nullptr;
    const float value = ::strtof_l(number.c_str(), &stop, c_locale);
    // Overflow gives infinity and is refused; underflow gives a subnormal or
    // zero and is kept.
    if (stop != number.c_str() + number.size() || value == std::numeric_limits<float>::infinity() ||
        value == -std::numeric_limits<float>::infinity()) {
        return std::nullopt;
    }
    return value;
}

std::string threshold_text(float value) {
    // yaml-cpp's spelling (a stream at max_digits10, which is printf's %.9g),
    // without building a node and a stream for it.
    if (std::isnan(value)) return ".nan";
    if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
    char digits[32];
    const std::to_chars_result written =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general,
                      std::numeric_limits<float>::max_digits10);
    std::string text(digits, written.ptr);
    const std::size_t exponent = text.find_first_of("eE");
    if (exponent != std::string::npos && text.find('.') == std::string::npos)
        text.insert(exponent, ".0");
    return text;
}

float threshold_value(const YAML::Node& node) {
    if (node.IsScalar()) {
        if (const std::optional<float> value = parse_threshold(node.Scalar())) return *value;
    }
    throw YAML::TypedBadConversion<float>(node.Mark());
}

}  // namespace oxlet::trimvault
