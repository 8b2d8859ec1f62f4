#include "PlainScalars.hpp"

#include <cstddef>
#include <initializer_list>

// The table below spells out, form by form, the implicit resolvers of
// PyYAML (yaml/resolver.py, YAML 1.1) and ruamel.yaml (ruamel/yaml/resolver.py,
// its "1.2" and "1.1" rules). A reader tries a resolver only when the first
// character of the text is one it lists; its pattern must then match the
// whole text. Written by hand, not as regular expressions: every scalar of
// the old and the new text goes through it at each store.
namespace oxlet::trimvault {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_digit_(char c) { return is_digit(c) || c == '_'; }
bool is_octal_(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool is_binary_(char c) { return c == '0' || c == '1' || c == '_'; }
bool is_hex_(char c) { return is_digit_(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_zero_to_five(char c) { return c >= '0' && c <= '5'; }

// A match in progress over the whole text.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool end() const { return at_ == text_.size(); }
    char peek(std::size_t ahead = 0) const {
        return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0';
    }
    bool take(char c) {
        if (end() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    bool take_any(std::string_view set) {
        if (end() || set.find(text_[at_]) == std::string_view::npos) return false;
        ++at_;
        return true;
    }
    bool take_word(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }
    // One character that `is`, then as many as follow: false for none.
    bool take_run(bool (*is)(char)) { return take_runs(is, is); }
    bool take_runs(bool (*first)(char), bool (*rest)(char)) {
        if (end() || !first(text_[at_])) return false;
        ++at_;
        while (!end() && rest(text_[at_])) ++at_;
        return true;
    }
    void skip(bool (*is)(char)) {
        while (!end() && is(text_[at_])) ++at_;
    }
    void optional_sign() { take_any("+-"); }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// Matches the whole text from its start with `form`.
template <class Form>
bool whole(std::string_view text, Form form) {
    Cursor c(text);
    return form(c) && c.end();
}

bool any_of(std::string_view text, std::initializer_list<std::string_view> words) {
    for (const std::string_view word : words) {
        if (text == word) return true;
    }
    return false;
}

enum class Sign { Required, Optional };

// `(?:[eE][-+][0-9]+)?` (or `[-+]?`), before the end: an exponent begun
// must be whole.
bool optional_exponent(Cursor& c, Sign sign) {
    if (!c.take_any("eE")) return true;
    if (!c.take_any("+-") && sign == Sign::Required) return false;
    return c.take_run(is_digit);
}

// `(?::[0-5]?[0-9])+`: two digits where the first is 0 to 5, else one (the
// shorter choice never helps: a digit cannot follow a group).
bool sexagesimal_groups(Cursor& c) {
    bool any = false;
    while (c.take(':')) {
        if (is_zero_to_five(c.peek()) && is_digit(c.peek(1))) c.take_any("012345");
        if (!c.take_any("0123456789")) return false;
        any = true;
    }
    return any;
}

// `[-+]?\.(?:inf|Inf|INF)` and `\.(?:nan|NaN|NAN)`
bool is_infinity_or_nan(std::string_view text) {
    return any_of(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF",
                         ".nan", ".NaN", ".NAN"});
}

// `[-+]?[0-9][0-9_]*\.[0-9_]*` then an exponent.
bool dotted_float(std::string_view text, Sign exponent_sign) {
    return whole(text, [&](Cursor& c) {
        c.optional_sign();
        if (!c.take_runs(is_digit, is_digit_) || !c.take('.')) return false;
        c.skip(is_digit_);
        return optional_exponent(c, exponent_sign);
    });
}

// `[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+`
bool exponent_float(std::string_view text) {
    return whole(text, [](Cursor& c) {
        c.optional_sign();
        if (!c.take_runs(is_digit, is_digit_) || !c.take_any("eE")) return false;
        c.take_any("+-");
        return c.take_run(is_digit);
    });
}

// `\.` then digits (`first`, then `[0-9_]*`) and an exponent with its
// sign; `signed_` allows `[-+]?` first.
bool leading_dot_float(std::string_view text, bool signed_, bool (*first)(char)) {
    return whole(text, [&](Cursor& c) {
        if (signed_) c.optional_sign();
        if (!c.take('.') || !c.take_runs(first, is_digit_)) return false;
        return optional_exponent(c, Sign::Required);
    });
}

// `[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*`
bool sexagesimal_float(std::string_view text) {
    return whole(text, [](Cursor& c) {
        c.optional_sign();
        if (!c.take_runs(is_digit, is_digit_) || !sexagesimal_groups(c) || !c.take('.')) return false;
        c.skip(is_digit_);
        return true;
    });
}

// `[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+`
bool sexagesimal_int(std::string_view text) {
    return whole(text, [](Cursor& c) {
        c.optional_sign();
        return c.take_runs([](char ch) { return ch >= '1' && ch <= '9'; }, is_digit_) &&
               sexagesimal_groups(c);
    });
}

// `[-+]?` then `prefix` then a run of `digits`.
bool prefixed_int(std::string_view text, std::string_view prefix, bool (*digits)(char)) {
    return whole(text, [&](Cursor& c) {
        c.optional_sign();
        return c.take_word(prefix) && c.take_run(digits);
    });
}

// `[-+]?(?:0|[1-9][0-9_]*)`
bool decimal_int(std::string_view text) {
    return whole(text, [](Cursor& c) {
        c.optional_sign();
        if (c.take('0')) return true;
        return c.take_runs([](char ch) { return ch >= '1' && ch <= '9'; }, is_digit_);
    });
}

bool is_timestamp(std::string_view text) {
    const auto digits = [](Cursor& c, int n) {
        for (int k = 0; k < n; ++k) {
            if (!c.take_any("0123456789")) return false;
        }
        return true;
    };
    // `[0-9][0-9]?`
    const auto one_or_two = [](Cursor& c) {
        if (!c.take_any("0123456789")) return false;
        c.take_any("0123456789");
        return true;
    };
    const bool date = whole(text, [&](Cursor& c) {
        return digits(c, 4) && c.take('-') && digits(c, 2) && c.take('-') && digits(c, 2);
    });
    if (date) return true;
    return whole(text, [&](Cursor& c) {
        if (!digits(c, 4) || !c.take('-') || !one_or_two(c) || !c.take('-') || !one_or_two(c))
            return false;
        if (!c.take_any("Tt")) {
            if (!c.take_any(" \t")) return false;
            c.skip([](char ch) { return ch == ' ' || ch == '\t'; });
        }
        if (!one_or_two(c) || !c.take(':') || !digits(c, 2) || !c.take(':') || !digits(c, 2))
            return false;
        if (c.take('.')) c.skip(is_digit);
        if (c.end()) return true;
        c.skip([](char ch) { return ch == ' ' || ch == '\t'; });
        if (c.take('Z')) return true;
        if (!c.take_any("+-") || !one_or_two(c)) return false;
        if (c.take(':')) return digits(c, 2);
        return true;
    });
}

bool is_bool(std::string_view text, Schema schema) {
    if (any_of(text, {"true", "True", "TRUE", "false", "False", "FALSE"})) return true;
    if (schema == Schema::Yaml12) return false;
    if (schema == Schema::Yaml12Read11 && any_of(text, {"y", "Y", "n", "N"})) return true;
    return any_of(text, {"yes", "Yes", "YES", "no", "No", "NO", "on", "On", "ON", "off", "Off", "OFF"});
}

bool is_float(std::string_view text, Schema schema) {
    if (is_infinity_or_nan(text)) return true;
    switch (schema) {
        case Schema::Yaml11:
            return dotted_float(text, Sign::Required) || leading_dot_float(text, false, is_digit) ||
                   sexagesimal_float(text);
        case Schema::Yaml12:
            return dotted_float(text, Sign::Optional) || exponent_float(text) ||
                   leading_dot_float(text, true, is_digit_);
        case Schema::Yaml12Read11:
            return dotted_float(text, Sign::Optional) || exponent_float(text) ||
                   leading_dot_float(text, false, is_digit_) || sexagesimal_float(text);
    }
    return false;
}

bool is_int(std::string_view text, Schema schema) {
    // The patterns below would also take a text that begins with "_".
    if (text.empty() || std::string_view("-+0123456789").find(text[0]) == std::string_view::npos) {
        return false;
    }
    if (prefixed_int(text, "0b", is_binary_) || prefixed_int(text, "0x", is_hex_)) return true;
    switch (schema) {
        case Schema::Yaml11:
            return prefixed_int(text, "0", is_octal_) || decimal_int(text) || sexagesimal_int(text);
        case Schema::Yaml12:
            return prefixed_int(text, "0o", is_octal_) || prefixed_int(text, "0", is_octal_) ||
                   prefixed_int(text, "", is_digit_);
        case Schema::Yaml12Read11:
            return prefixed_int(text, "0", is_octal_) || prefixed_int(text, "", is_octal_) ||
                   decimal_int(text) || sexagesimal_int(text);
    }
    return false;
}

}  // namespace

PlainType resolve_plain(std::string_view text, Schema schema) {
    // No resolver lists any other first character: most keys stop here.
    if (!text.empty() &&
        std::string_view("-+.0123456789~nNyYtTfFoO<=").find(text[0]) == std::string_view::npos) {
        return PlainType::String;
    }
    // The form every threshold is written in, `[-+]?[0-9]+\.[0-9]+`, is a
    // float to every reader: settled in one pass.
    std::size_t i = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
    const std::size_t whole_digits = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i > whole_digits && i + 1 < text.size() && text[i] == '.') {
        std::size_t k = i + 1;
        while (k < text.size() && is_digit(text[k])) ++k;
        if (k == text.size()) return PlainType::Float;
    }
    // In the readers' order; no text matches two of them.
    if (is_bool(text, schema)) return PlainType::Bool;
    if (is_float(text, schema)) return PlainType::Float;
    if (is_int(text, schema)) return PlainType::Int;
    if (text == "<<") return PlainType::Merge;
    if (any_of(text, {"", "~", "null", "Null", "NULL"})) return PlainType::Null;
    if (is_timestamp(text)) return PlainType::Timestamp;
    if (text == "=") return PlainType::Value;
    return PlainType::String;
}

bool plain_reads_as_string(std::string_view text) {
    for (const Schema schema : {Schema::Yaml11, Schema::Yaml12, Schema::Yaml12Read11}) {
        if (resolve_plain(text, schema) != PlainType::String) return false;
    }
    return true;
}

}  // namespace oxlet::trimvault
