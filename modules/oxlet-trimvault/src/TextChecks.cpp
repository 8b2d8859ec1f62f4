#include "TextChecks.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <tuple>

#include "DocumentBuilder.hpp"

namespace oxlet::trimvault {
namespace {

bool is_line_break(char c) { return c == '\n' || c == '\r'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// yaml-cpp's marks count bytes of UTF-8 after a byte order mark.
std::size_t mark_origin(const std::string& text) {
    return text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
}

// A double-quoted scalar's source, `"` to `"`, with the escapes "\N" and "\_"
// spelt as "\u0085" and "\u00A0", or nothing when it has neither.
std::optional<std::string> spelt_out(std::string_view quoted) {
    std::string out;
    bool changed = false;
    for (std::size_t k = 0; k < quoted.size(); ++k) {
        if (quoted[k] != '\\' || k + 1 >= quoted.size()) {
            out += quoted[k];
            continue;
        }
        const char escape = quoted[++k];
        if (escape == 'N' || escape == '_') {
            out += escape == 'N' ? "\\u0085" : "\\u00A0";
            changed = true;
        } else {
            out += '\\';
            out += escape;
        }
    }
    if (!changed) return std::nullopt;
    return out;
}

// yaml-cpp 0.7 (0.8 too) reads three kinds of quoted scalar wrongly, where
// the scalar's mark (its first token, properties included) finds its text;
// this gives the text to keep instead of `value`, or nothing to keep it:
// - one whose closing quote is missing is accepted when a line break follows
//   the opening one, and swallows the rest of the file; it is refused here
//   with the position of its opening quote;
// - in a double-quoted one, the escapes "\N" (NEL) and "\_" (no-break space)
//   give the single bytes 0x85 and 0xA0, which are not UTF-8; read again
//   with the same characters escaped by code point;
// - one holding only white space and n >= 2 line breaks reads as empty (its
//   chomping drops every newline); YAML folds it into n - 1 newlines.
// Tests: QuotedScalars in test_calibration_document.cpp.
std::optional<std::string> mended_quoted_scalar(const std::string& text, YAML::Mark at,
                                                const std::string& value) {
    std::size_t i = mark_origin(text) + static_cast<std::size_t>(at.pos);
    const auto advance = [&] {
        if (text[i] == '\n') {
            ++at.line;
            at.column = 0;
        } else {
            ++at.column;
        }
        ++at.pos;
        ++i;
    };
    // Skip the properties (tag, anchor), and white space and comments
    // between them and the scalar.
    while (i < text.size()) {
        const char c = text[i];
        if (is_blank(c) || is_line_break(c)) {
            advance();
        } else if (c == '#') {
            while (i < text.size() && !is_line_break(text[i])) advance();
        } else if (c == '!' && i + 1 < text.size() && text[i + 1] == '<') {
            while (i < text.size() && text[i] != '>') advance();
            if (i < text.size()) advance();
        } else if (c == '!' || c == '&') {
            while (i < text.size() && !is_blank(text[i]) && !is_line_break(text[i]) &&
                   std::string_view(",[]{}").find(text[i]) == std::string_view::npos) {
                advance();
            }
        } else {
            break;
        }
    }
    if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return std::nullopt;
    const char quote = text[i];
    std::size_t end = i + 1;
    while (end < text.size()) {
        if (quote == '"' && text[end] == '\\') {
            end += 2;
        } else if (text[end] != quote) {
            ++end;
        } else if (quote == '\'' && end + 1 < text.size() && text[end + 1] == '\'') {
            end += 2;  // '' stands for one quote
        } else {
            break;
        }
    }
    if (end >= text.size()) throw YAML::ParserException(at, "end of quoted scalar not found");
    if (quote == '"') {
        if (const auto spelt = spelt_out(std::string_view(text).substr(i, end + 1 - i))) {
            // Read alone it is the same scalar: folding ignores indentation.
            try {
                return YAML::Load(*spelt).Scalar();
            } catch (const YAML::Exception&) {
                // Left as read; a store then refuses the text as not UTF-8.
            }
        }
    }
    if (!value.empty()) return std::nullopt;
    std::size_t breaks = 0;
    for (std::size_t k = i + 1; k < end; ++k) {
        if (text[k] == '\n' || (text[k] == '\r' && (k + 1 == end || text[k + 1] != '\n'))) {
            ++breaks;
        } else if (!is_blank(text[k]) && text[k] != '\r') {
            return std::nullopt;
        }
    }
    if (breaks < 2) return std::nullopt;
    return std::string(breaks - 1, '\n');
}

// The first document's nodes, built as yaml-cpp's own loader does but with
// the quoted scalars mended.
class FirstDocument : public DocumentBuilder {
public:
    FirstDocument(const std::string& text, bool find_repeated_keys)
        : DocumentBuilder(find_repeated_keys), text_(text), mend_(is_utf8_encoded(text)) {}

protected:
    std::string scalar_text(const YAML::Mark& mark, const std::string& tag,
                            const std::string& value) override {
        // Only a non-plain scalar gets yaml-cpp's tag "!"; an explicit tag
        // may stand on any, so those are looked at too. A text yaml-cpp
        // transcoded has no marks into `text_`.
        if (!mend_ || tag == "?" || mark.is_null()) return value;
        std::optional<std::string> mended = mended_quoted_scalar(text_, mark, value);
        return mended ? std::move(*mended) : value;
    }

private:
    const std::string& text_;
    bool mend_;
};

}  // namespace

bool is_utf8_encoded(const std::string& text) {
    if (text.compare(0, 2, "\xFE\xFF") == 0 || text.compare(0, 2, "\xFF\xFE") == 0) return false;
    for (std::size_t i = 0; i < text.size() && i < 4; ++i) {
        if (text[i] == '\0') return false;
    }
    return true;
}

namespace {

// Counts documents and refuses what yaml-cpp takes for a further document
// where YAML sees an error: after the first, a document must begin with
// "---" or follow the end marker "...", and a directive ("%") must follow
// "..." (yaml-cpp reads "a # c\nb" as two documents, and a directive after
// a document as the start of the next). It handles the documents after the
// first, or all of them when nothing builds the first; it keeps only the
// mark of the latest event, where the lines to look at begin.
class DocumentBoundaries : public DiscardEvents {
public:
    explicit DocumentBoundaries(const std::string& text) : text_(text), origin_(mark_origin(text)) {}

    std::size_t count() const { return count_; }
    // The first document was handled elsewhere; its last event was at `last`.
    void after_first(const YAML::Mark& last) {
        count_ = 1;
        last_ = last;
    }

    void OnDocumentStart(const YAML::Mark& mark) override {
        if (count_ > 0) check_boundary(mark);
        ++count_;
        last_ = mark;
    }
    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { last_ = mark; }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { last_ = mark; }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  const std::string&) override {
        last_ = mark;
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
        last_ = mark;
    }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {
        last_ = mark;
    }

private:
    // The lines after the one of the previous document's last node, up to
    // the start of the next document.
    void check_boundary(const YAML::Mark& start) {
        const std::size_t stop = std::min(text_.size(), origin_ + static_cast<std::size_t>(start.pos));
        std::size_t at = std::min(stop, origin_ + static_cast<std::size_t>(last_.pos));
        YAML::Mark line = last_;
        bool ended = false;
        for (;;) {
            while (at < stop && text_[at] != '\n') ++at;
            if (at >= stop) break;
            ++at;
            ++line.line;
            line.column = 0;
            line.pos = static_cast<int>(at - origin_);
            if (is_marker(at, "...")) ended = true;
            if (text_.compare(at, 1, "%") == 0 && !ended) {
                throw YAML::ParserException(line,
                                            "a directive must follow the end of a document (\"...\")");
            }
        }
        if (!ended && !is_marker(stop, "---")) {
            throw YAML::ParserException(start, "a document after the first must begin with \"---\"");
        }
    }

    // A document marker at `at`: the three characters, then white space or the end.
    bool is_marker(std::size_t at, const char* marker) const {
        if (text_.compare(at, 3, marker) != 0) return false;
        return at + 3 >= text_.size() ||
               std::string_view(" \t\r\n").find(text_[at + 3]) != std::string_view::npos;
    }

    const std::string& text_;
    std::size_t origin_;
    std::size_t count_ = 0;
    YAML::Mark last_;
};

// Parses up to `limit` documents of `text`, the first into `first` when
// given (else all go to the boundary check).
std::size_t read_documents(const std::string& text, std::size_t limit, FirstDocument* first) {
    return parse_checked([&] {
        std::istringstream in(text);
        YAML::Parser parser(in);
        DocumentBoundaries boundaries(text);
        if (first != nullptr) {
            if (limit == 0 || !parser.HandleNextDocument(*first)) return std::size_t{0};
            boundaries.after_first(first->last_mark());
        }
        while (boundaries.count() < limit && parser.HandleNextDocument(boundaries)) {
        }
        return boundaries.count();
    });
}

}  // namespace

ParsedText parse_calibration_documents(const std::string& text, std::size_t limit,
                                       bool find_repeated_keys) {
    FirstDocument first(text, find_repeated_keys);
    const std::size_t documents = read_documents(text, limit, &first);
    return {first.root(), documents, first.references(), first.repeated_key()};
}

YAML::Node parse_calibration_text(const std::string& text) {
    return parse_calibration_documents(text, 1).document;
}

std::size_t count_documents(const std::string& text, std::size_t limit) {
    return read_documents(text, limit, nullptr);
}

}  // namespace oxlet::trimvault
