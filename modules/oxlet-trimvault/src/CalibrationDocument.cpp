#include "CalibrationDocument.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <locale.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>

namespace oxlet::trimvault {

std::string section_key(CalibrationType type) {
    switch (static_cast<std::int32_t>(type)) {
        case IR_SENSOR:
            return "ir-calibration";
        case CAMERA:
            return "cam-calibration";
        default:
            return "unknown-calibration";
    }
}

namespace {

// A node has no public identity, but its (empty, for a collection) scalar
// text is a member of it, so the text's address is one. Aliases share it.
const void* identity(const YAML::Node& node) { return &node.Scalar(); }

// Every node under `document`, in no particular order: each collection once
// (an anchored one may even contain its own alias), a scalar once for each
// time it occurs. A loop, not recursion: documents nest up to yaml-cpp's
// depth limit, and Python threads may run this on a small stack.
template <class Visit>
void for_each_node(const YAML::Node& document, Visit visit) {
    std::unordered_set<const void*> visited;
    std::vector<YAML::Node> pending{document};
    while (!pending.empty()) {
        YAML::Node node = pending.back();
        pending.pop_back();
        const bool collection = node.IsMap() || node.IsSequence();
        if (collection && !visited.insert(identity(node)).second) continue;
        visit(node);
        if (node.IsMap()) {
            for (const auto& entry : node) {
                pending.push_back(entry.first);
                pending.push_back(entry.second);
            }
        } else if (node.IsSequence()) {
            for (const auto& entry : node) pending.push_back(entry);
        }
    }
}

bool is_line_break(char c) { return c == '\n' || c == '\r'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// yaml-cpp's marks count bytes of UTF-8 after a byte order mark; text in
// UTF-16 or UTF-32 (which yaml-cpp recognises by a BOM or by zero bytes) is
// transcoded first and its marks do not point into `text`.
std::optional<std::size_t> mark_origin(const std::string& text) {
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) return 3;
    if (text.compare(0, 2, "\xFE\xFF") == 0 || text.compare(0, 2, "\xFF\xFE") == 0) return std::nullopt;
    for (std::size_t i = 0; i < text.size() && i < 4; ++i) {
        if (text[i] == '\0') return std::nullopt;
    }
    return 0;
}

// yaml-cpp 0.7 (0.8 too) reads two kinds of quoted scalar wrongly, where the
// scalar's mark (its first token, properties included) finds its text:
// - one whose closing quote is missing is accepted when a line break follows
//   the opening one, and swallows the rest of the file; it is refused here
//   with the position of its opening quote;
// - one holding only white space and n >= 2 line breaks reads as empty (its
//   chomping drops every newline); YAML folds it into n - 1 newlines.
// Tests: QuotedScalars in test_calibration_document.cpp.
void check_quoted_scalars(const std::string& text, const YAML::Node& document) {
    const std::optional<std::size_t> origin = mark_origin(text);
    if (!origin) return;
    for_each_node(document, [&](YAML::Node node) {
        // Only a non-plain scalar gets yaml-cpp's tag "!"; an explicit tag
        // may stand on any, so those are looked at too.
        if (!node.IsScalar() || node.Tag() == "?") return;
        YAML::Mark at = node.Mark();
        if (at.is_null()) return;
        std::size_t i = *origin + static_cast<std::size_t>(at.pos);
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
        if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return;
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
        if (!node.Scalar().empty()) return;
        std::size_t breaks = 0;
        for (std::size_t k = i + 1; k < end; ++k) {
            if (text[k] == '\n' || (text[k] == '\r' && (k + 1 == end || text[k + 1] != '\n'))) {
                ++breaks;
            } else if (!is_blank(text[k]) && text[k] != '\r') {
                return;
            }
        }
        if (breaks >= 2) node = std::string(breaks - 1, '\n');
    });
}

template <class Parse>
auto parse_checked(Parse parse) {
    try {
        return parse();
    } catch (const YAML::DeepRecursion& e) {
        // yaml-cpp stops deep nesting itself (so the parser cannot exhaust the
        // stack) but labels it "bad file"; say what went wrong instead.
        throw YAML::ParserException(e.mark, "document nested too deeply");
    }
}

// Parser events, dropped: only the documents are counted.
class Discard : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

}  // namespace

YAML::Node parse_calibration_text(const std::string& text) {
    YAML::Node document = parse_checked([&] { return YAML::Load(text); });
    check_quoted_scalars(text, document);
    return document;
}

std::size_t count_documents(const std::string& text, std::size_t limit) {
    return parse_checked([&] {
        std::istringstream in(text);
        YAML::Parser parser(in);
        Discard discard;
        std::size_t count = 0;
        while (count < limit && parser.HandleNextDocument(discard)) ++count;
        return count;
    });
}

std::optional<std::string> read_calibration_file(const std::filesystem::path& path) {
    if (!std::filesystem::exists(path) || std::filesystem::file_size(path) == 0) {
        return std::nullopt;
    }
    std::ifstream in(path);
    if (!in) throw YAML::BadFile(path.string());
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw YAML::BadFile(path.string());
    return text;
}

std::optional<YAML::Node> load_calibration_file(const std::filesystem::path& path) {
    const std::optional<std::string> text = read_calibration_file(path);
    if (!text) return std::nullopt;
    return parse_calibration_text(*text);
}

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

float threshold_value(const YAML::Node& node) {
    if (node.IsScalar()) {
        if (const std::optional<float> value = parse_threshold(node.Scalar())) return *value;
    }
    throw YAML::TypedBadConversion<float>(node.Mark());
}

namespace {

// parent[key] for writing. yaml-cpp refuses a scalar there but silently turns
// a sequence into a mapping of its indices, rewriting the user's data; refuse
// a sequence the same way.
YAML::Node entry_for_writing(YAML::Node parent, const std::string& key) {
    if (parent.IsSequence()) throw YAML::BadSubscript(parent.Mark(), key);
    return parent[key];
}

// entry_for_writing, made an empty mapping (after its siblings) when absent.
YAML::Node mapping_for_writing(YAML::Node parent, const std::string& key) {
    YAML::Node entry = entry_for_writing(parent, key);
    if (!entry.IsDefined()) entry = YAML::Node(YAML::NodeType::Map);
    return entry;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        unsigned lowest = 0;  // smallest code point of this length: no overlong forms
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
            return false;
        }
        if (length > text.size() - i) return false;
        unsigned code_point = length == 1 ? lead : lead & (0x7Fu >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code_point = (code_point << 6) | (next & 0x3Fu);
        }
        const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
        if (code_point < lowest || code_point > 0x10FFFF || surrogate) return false;
        i += length;
    }
    return true;
}

// Whether `text` holds the set `set_name` of `type`.
bool holds_set(const std::string& text, CalibrationType type, const std::string& set_name) {
    const std::optional<YAML::Node> section = find_section(parse_calibration_text(text), type);
    return section && section->IsMap() && find_set(*section, set_name).has_value();
}

}  // namespace

void migrate_legacy_thresholds(YAML::Node section) {
    // Looked up through a const view: a non-const lookup would turn a
    // sequence into a mapping before anything is decided.
    const YAML::Node& view = section;
    const YAML::Node white = view[kWhiteKey];
    const YAML::Node black = view[kBlackKey];
    if (!white.IsDefined() || !black.IsDefined() || !white.IsScalar()) return;
    const float white_value = threshold_value(white);
    const float black_value = threshold_value(black);
    YAML::Node defaults = section["default"];
    // Checked before anything changes: a read must fail the same way.
    if (defaults.IsSequence()) throw YAML::BadSubscript(defaults.Mark(), std::string(kWhiteKey));
    // yaml-cpp accepts a key twice in a mapping and remove() drops only the
    // first; a second legacy pair left behind would be migrated over these
    // values by the next operation, so a store of another set would change
    // what "default" reads.
    while (section.remove(kWhiteKey)) {
    }
    while (section.remove(kBlackKey)) {
    }
    defaults[kWhiteKey] = white_value;
    defaults[kBlackKey] = black_value;
}

std::optional<YAML::Node> find_section(const YAML::Node& document, CalibrationType type) {
    const YAML::Node root = document[kRootKey];
    if (!root.IsDefined()) return std::nullopt;
    const YAML::Node& root_view = root;
    YAML::Node section = root_view[section_key(type)];
    if (!section.IsDefined()) return std::nullopt;
    migrate_legacy_thresholds(section);
    return section;
}

std::optional<YAML::Node> find_set(const YAML::Node& section, const std::string& set_name) {
    YAML::Node set = section[set_name];
    if (!set.IsDefined()) return std::nullopt;
    return set;
}

bool has_threshold_keys(const YAML::Node& set) {
    return set[kWhiteKey].IsDefined() && set[kBlackKey].IsDefined();
}

std::vector<std::string> set_names(const YAML::Node& section) {
    std::vector<std::string> names;
    // A sequence holds no named sets.
    if (!section.IsMap()) return names;
    for (const auto& entry : section) {
        if (entry.second.IsMap()) names.push_back(entry.first.as<std::string>());
    }
    return names;
}

std::string store_thresholds(YAML::Node document, CalibrationType type, const std::string& set_name,
                             float white, float black) {
    // An empty document may be a handle without a node, whose copies would
    // each get a node of their own.
    if (document.IsNull()) document = YAML::Node(YAML::NodeType::Map);
    // Assigning to a looked-up handle fills that slot of the document.
    YAML::Node root = mapping_for_writing(document, kRootKey);
    YAML::Node section = mapping_for_writing(root, section_key(type));
    migrate_legacy_thresholds(section);
    YAML::Node set = mapping_for_writing(section, set_name);
    YAML::Node white_entry = entry_for_writing(set, kWhiteKey);
    white_entry = white;
    set[kBlackKey] = black;
    std::string text = emit_calibration_document(document);
    // yaml-cpp writes a name that is not UTF-8 unchanged only as a plain
    // scalar; where it has to quote the name, it replaces the bytes it cannot
    // decode, and the readings would land under another name, never to be
    // read back. Refuse that store instead of reporting success.
    if (!is_valid_utf8(set_name) && !holds_set(text, type, set_name)) {
        throw std::runtime_error("cannot store calibration set '" + set_name +
                                 "': its name is not UTF-8 and cannot be written unchanged");
    }
    verify_emitted_text(text, document);
    return text;
}

namespace {

// What yaml-cpp's own node emitter does (an anchor for each node reached
// more than once, numbered in the order written, an alias after it), with
// two differences: every non-empty collection is written in block style,
// and a collection used as a key gets the explicit-key form. yaml-cpp writes
// an anchored or tagged one as a plain key, "&1" on the key's line and the
// collection below it, which reads back as another document.
class DocumentWriter {
public:
    explicit DocumentWriter(YAML::Emitter& emitter) : emitter_(emitter) {}

    void write(const YAML::Node& document) {
        count_references(document);
        write_node(document, Role::Root);
        // A loop, not recursion (see for_each_node).
        while (!open_.empty()) {
            Open& top = open_.back();
            if (top.value) {
                const YAML::Node value = *top.value;
                top.value.reset();
                write_node(value, Role::Value);
            } else if (top.next == top.end) {
                emitter_ << (top.node.IsMap() ? YAML::EndMap : YAML::EndSeq);
                open_.pop_back();
            } else if (top.node.IsMap()) {
                const YAML::Node key = top.next->first;
                top.value = top.next->second;
                ++top.next;
                write_node(key, Role::Key);
            } else {
                const YAML::Node entry = *top.next;
                ++top.next;
                write_node(entry, Role::Entry);
            }
        }
    }

private:
    enum class Role { Root, Key, Value, Entry };

    struct Open {
        YAML::Node node;
        YAML::const_iterator next;
        YAML::const_iterator end;
        std::optional<YAML::Node> value;  // of the key just written
    };

    void count_references(const YAML::Node& document) {
        std::vector<YAML::Node> pending{document};
        while (!pending.empty()) {
            YAML::Node node = pending.back();
            pending.pop_back();
            if (++references_[identity(node)] > 1) continue;
            for (const auto& entry : node) {
                if (node.IsMap()) {
                    pending.push_back(entry.first);
                    pending.push_back(entry.second);
                } else {
                    pending.push_back(entry);
                }
            }
        }
    }

    void write_node(const YAML::Node& node, Role role) {
        if (role == Role::Key) {
            // An alias key stays a plain key; a collection is written below.
            const bool collection = node.IsMap() || node.IsSequence();
            emitter_ << (collection && !aliased_again(node) ? YAML::LongKey : YAML::Auto) << YAML::Key;
        } else if (role == Role::Value) {
            emitter_ << YAML::Value;
        }
        std::size_t anchor = 0;
        if (references_[identity(node)] > 1) {
            const auto [found, first] = anchors_.try_emplace(identity(node), anchors_.size() + 1);
            if (!first) {
                emitter_ << YAML::Alias(std::to_string(found->second));
                return;
            }
            anchor = found->second;
        }
        const std::string& tag = node.Tag();
        if (!tag.empty() && tag != "?" && tag != "!") emitter_ << YAML::VerbatimTag(tag);
        if (anchor != 0) emitter_ << YAML::Anchor(std::to_string(anchor));
        switch (node.Type()) {
            case YAML::NodeType::Null:
                emitter_ << YAML::Null;
                break;
            case YAML::NodeType::Scalar:
                emitter_ << node.Scalar();
                break;
            case YAML::NodeType::Sequence:
            case YAML::NodeType::Map:
                // An empty collection has no block form.
                emitter_ << (node.size() == 0 ? YAML::Flow : YAML::Block);
                emitter_.RestoreGlobalModifiedSettings();
                emitter_ << (node.IsMap() ? YAML::BeginMap : YAML::BeginSeq);
                open_.push_back({node, node.begin(), node.end(), std::nullopt});
                break;
            case YAML::NodeType::Undefined:
                break;
        }
    }

    bool aliased_again(const YAML::Node& node) const { return anchors_.count(identity(node)) != 0; }

    YAML::Emitter& emitter_;
    std::unordered_map<const void*, int> references_;
    std::unordered_map<const void*, std::size_t> anchors_;
    std::vector<Open> open_;
};

// The non-specific tags: "?" (plain), "!" (quoted or block) and "" (made in
// memory). The emitter writes none of them and chooses the scalar style
// itself, so they are one tag here.
bool same_tag(const std::string& a, const std::string& b) {
    const auto non_specific = [](const std::string& tag) {
        return tag.empty() || tag == "?" || tag == "!";
    };
    return a == b || (non_specific(a) && non_specific(b));
}

// Follows the parser's events for a text against the document meant, node
// by node in document order, and throws at the first difference: another
// kind of node, scalar text or explicit tag, an entry more or less, or a
// node shared through an alias that reads back as two nodes, or two that
// read back as one. Cheaper than building the text's document and walking
// both. This is yaml-cpp's own reading, without parse_calibration_text's
// mending: a text that yaml-cpp misreads differs, and is refused.
class ReadBackCheck : public YAML::EventHandler {
public:
    explicit ReadBackCheck(const YAML::Node& document) : document_(document) {}

    bool finished() const { return root_read_ && open_.empty(); }

    [[noreturn]] static void fail(const YAML::Mark& mark) {
        std::string where;
        if (!mark.is_null()) {
            where = " (line " + std::to_string(mark.line + 1) + ", column " +
                    std::to_string(mark.column + 1) + " of the new text)";
        }
        throw std::runtime_error("the calibration document would not read back as written" + where);
    }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        if (!fresh(mark, anchor).IsNull()) fail(mark);
    }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        const YAML::Node meant = next(mark);
        const auto found = anchored_.find(anchor);
        if (found == anchored_.end() || found->second != identity(meant)) fail(mark);
    }
    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        const YAML::Node meant = fresh(mark, anchor);
        if (!meant.IsScalar() || !same_tag(meant.Tag(), tag) || meant.Scalar() != value) fail(mark);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(mark, tag, anchor, YAML::NodeType::Sequence);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(mark, tag, anchor, YAML::NodeType::Map);
    }
    void OnMapEnd() override { close(); }

private:
    struct Open {
        YAML::Node node;
        YAML::const_iterator next;
        YAML::const_iterator end;
        std::optional<YAML::Node> value;  // of the key just read
        YAML::Mark mark;
    };

    // The meant node that the event at `mark` stands for.
    YAML::Node next(const YAML::Mark& mark) {
        if (open_.empty()) {
            if (root_read_) fail(mark);
            root_read_ = true;
            return document_;
        }
        Open& top = open_.back();
        if (top.value) {
            const YAML::Node value = *top.value;
            top.value.reset();
            return value;
        }
        if (top.next == top.end) fail(mark);  // an entry more than meant
        if (top.node.IsMap()) {
            const YAML::Node key = top.next->first;
            top.value = top.next->second;
            ++top.next;
            return key;
        }
        const YAML::Node entry = *top.next;
        ++top.next;
        return entry;
    }

    // next() for a node read afresh, not as an alias: the meant node must be
    // met here for the first time.
    YAML::Node fresh(const YAML::Mark& mark, YAML::anchor_t anchor) {
        const YAML::Node meant = next(mark);
        if (!met_.insert(identity(meant)).second) fail(mark);
        if (anchor != YAML::NullAnchor) anchored_[anchor] = identity(meant);
        return meant;
    }

    void open(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
              YAML::NodeType::value type) {
        const YAML::Node meant = fresh(mark, anchor);
        if (meant.Type() != type || !same_tag(meant.Tag(), tag)) fail(mark);
        open_.push_back({meant, meant.begin(), meant.end(), std::nullopt, mark});
    }

    void close() {
        const Open& top = open_.back();
        if (top.value || top.next != top.end) fail(top.mark);  // an entry less than meant
        open_.pop_back();
    }

    YAML::Node document_;
    bool root_read_ = false;
    std::vector<Open> open_;
    std::unordered_set<const void*> met_;
    std::unordered_map<YAML::anchor_t, const void*> anchored_;
};

}  // namespace

std::string emit_calibration_document(const YAML::Node& document) {
    YAML::Emitter emitter;
    // A handle without a node (an empty document) writes nothing, as
    // yaml-cpp's own emitter does; `is` is false for it alone.
    if (document.is(document)) DocumentWriter(emitter).write(document);
    if (!emitter.good()) throw YAML::EmitterException(emitter.GetLastError());
    return std::string(emitter.c_str(), emitter.size());
}

void verify_emitted_text(const std::string& text, const YAML::Node& document) {
    std::istringstream in(text);
    YAML::Parser parser(in);
    ReadBackCheck check(document);
    parse_checked([&] {
        if (!parser.HandleNextDocument(check) || !check.finished()) ReadBackCheck::fail(YAML::Mark());
        Discard rest;
        if (parser.HandleNextDocument(rest)) ReadBackCheck::fail(YAML::Mark());
        return 0;
    });
}

}  // namespace oxlet::trimvault
