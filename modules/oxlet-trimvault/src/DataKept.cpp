#include "DataKept.hpp"

#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Limits.hpp"
#include "PlainScalars.hpp"
#include "Threshold.hpp"

namespace oxlet::trimvault {
namespace {

// A node as a reader's data: its type and value, merge keys applied.
struct Datum {
    enum class Type {
        Null,
        Bool,
        Int,
        Float,
        String,
        Timestamp,
        Merge,
        Value,
        Tagged,
        Sequence,
        Mapping,
        Stored
    };
    Type type = Type::Null;
    std::string text;     // a scalar's value, as its type compares it
    float stored = 0.0f;  // Stored: a threshold this store writes
    std::size_t line = 0;
    std::vector<const Datum*> items;  // a sequence's
    struct Entry {
        const Datum* key;
        const Datum* value;
    };
    std::map<std::string, Entry> entries;  // a mapping's, by key
};

constexpr std::string_view kYamlTag = "tag:yaml.org,2002:";

// What a scalar's tag makes of it; a plain one goes by the schema.
Datum::Type scalar_type(const StandardNode& node, Schema schema) {
    if (node.plain) {
        switch (resolve_plain(node.value, schema)) {
            case PlainType::String:
                return Datum::Type::String;
            case PlainType::Null:
                return Datum::Type::Null;
            case PlainType::Bool:
                return Datum::Type::Bool;
            case PlainType::Int:
                return Datum::Type::Int;
            case PlainType::Float:
                return Datum::Type::Float;
            case PlainType::Merge:
                return Datum::Type::Merge;
            case PlainType::Value:
                return Datum::Type::Value;
            case PlainType::Timestamp:
                return Datum::Type::Timestamp;
        }
    }
    const std::string& tag = node.tag;
    if (tag.empty() || tag == "!") return Datum::Type::String;
    if (tag.compare(0, kYamlTag.size(), kYamlTag) == 0) {
        const std::string_view name = std::string_view(tag).substr(kYamlTag.size());
        if (name == "str") return Datum::Type::String;
        if (name == "null") return Datum::Type::Null;
        if (name == "bool") return Datum::Type::Bool;
        if (name == "int") return Datum::Type::Int;
        if (name == "float") return Datum::Type::Float;
        if (name == "timestamp") return Datum::Type::Timestamp;
    }
    return Datum::Type::Tagged;
}

// The value a scalar's type compares: the text, but for the spellings of
// one null or one truth value.
std::string scalar_text(Datum::Type type, const StandardNode& node) {
    if (type == Datum::Type::Null) return std::string();
    if (type == Datum::Type::Bool) {
        const char c = node.value.empty() ? 'f' : node.value[0];
        const bool truth = c == 't' || c == 'T' || c == 'y' || c == 'Y' || node.value == "on" ||
                           node.value == "On" || node.value == "ON";
        return truth ? "true" : "false";
    }
    if (type == Datum::Type::Tagged) return node.tag + '\n' + node.value;
    return node.value;
}

const char* type_name(Datum::Type type) {
    switch (type) {
        case Datum::Type::Null:
            return "a null";
        case Datum::Type::Bool:
            return "a boolean";
        case Datum::Type::Int:
            return "an integer";
        case Datum::Type::Float:
            return "a float";
        case Datum::Type::String:
            return "a string";
        case Datum::Type::Timestamp:
            return "a timestamp";
        case Datum::Type::Merge:
            return "a merge key";
        case Datum::Type::Value:
            return "a value key";
        case Datum::Type::Tagged:
            return "a tagged scalar";
        case Datum::Type::Sequence:
            return "a sequence";
        case Datum::Type::Mapping:
            return "a mapping";
        case Datum::Type::Stored:
            return "the number stored";
    }
    return "a node";
}

std::string describe(const Datum* datum) {
    if (datum == nullptr) return "nothing";
    std::string what = type_name(datum->type);
    if (datum->type != Datum::Type::Sequence && datum->type != Datum::Type::Mapping &&
        datum->type != Datum::Type::Stored && datum->type != Datum::Type::Null) {
        what += " '" + datum->text + "'";
    }
    return what;
}

// The longest key text compared: a collection key written out.
constexpr std::size_t kLongestKey = 1 << 20;

// The data of one reading under one schema, each node made once.
class Data {
public:
    explicit Data(Schema schema) : schema_(schema) {}

    const Datum* of(const StandardNode* node) {
        if (node == nullptr) return nullptr;
        if (const auto found = made_.find(node); found != made_.end()) return found->second;
        Datum& datum = data_.emplace_back();
        made_[node] = &datum;
        datum.line = node->line;
        switch (node->kind) {
            case StandardNode::Kind::Scalar:
                datum.type = scalar_type(*node, schema_);
                datum.text = scalar_text(datum.type, *node);
                break;
            case StandardNode::Kind::Sequence:
                datum.type = Datum::Type::Sequence;
                datum.text = node->tag;
                for (const StandardNode* item : node->children) datum.items.push_back(of(item));
                break;
            case StandardNode::Kind::Mapping:
                datum.type = Datum::Type::Mapping;
                datum.text = node->tag;
                build_mapping(datum, *node);
                break;
        }
        return &datum;
    }

    Datum& make() { return data_.emplace_back(); }

    // The key a mapping finds an entry by; equal keys, equal texts.
    std::string key_of(const Datum* key) {
        std::string out;
        write_key(key, out, 0);
        return out;
    }

private:
    void write_key(const Datum* key, std::string& out, std::size_t depth) {
        // A key may hold itself through an alias.
        if (out.size() > kLongestKey || depth > kMaxStoreDepth) {
            throw std::runtime_error("a mapping key is too large to compare");
        }
        out += static_cast<char>('a' + static_cast<int>(key->type));
        if (key->type == Datum::Type::Sequence) {
            out += key->text + '[';
            for (const Datum* item : key->items) {
                write_key(item, out, depth + 1);
                out += ',';
            }
            out += ']';
        } else if (key->type == Datum::Type::Mapping) {
            out += key->text + '{';
            for (const auto& [text, entry] : key->entries) {
                out += text + ':';
                write_key(entry.value, out, depth + 1);
                out += ',';
            }
            out += '}';
        } else {
            out += std::to_string(key->text.size()) + ':' + key->text;
        }
    }

    void build_mapping(Datum& datum, const StandardNode& node) {
        std::vector<const Datum*> merged;
        for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
            const Datum* key = of(node.children[i]);
            const Datum* value = of(node.children[i + 1]);
            if (key->type == Datum::Type::Merge) {
                if (value->type == Datum::Type::Mapping) {
                    merged.push_back(value);
                    continue;
                }
                if (value->type == Datum::Type::Sequence) {
                    for (const Datum* base : value->items) merged.push_back(base);
                    continue;
                }
            }
            // Of a key given twice (under this schema), the last counts.
            datum.entries[key_of(key)] = {key, value};
        }
        // Own keys win over merged ones, and the first merged over the next.
        for (const Datum* base : merged) {
            if (base->type != Datum::Type::Mapping) continue;
            for (const auto& [text, entry] : base->entries) datum.entries.emplace(text, entry);
        }
    }

    Schema schema_;
    std::deque<Datum> data_;
    std::unordered_map<const StandardNode*, const Datum*> made_;
};

// A new mapping: `map`'s entries (none when it is absent or null) with
// `key` set to `value`.
const Datum* with_entry(Data& data, const Datum* map, const std::string& key, const Datum* value,
                        const Datum* key_datum) {
    Datum& copy = data.make();
    copy.type = Datum::Type::Mapping;
    if (map != nullptr && map->type == Datum::Type::Mapping) {
        copy.entries = map->entries;
        copy.text = map->text;
        copy.line = map->line;
    } else if (map != nullptr && map->type != Datum::Type::Null) {
        throw std::runtime_error("the file holds " + describe(map) + " where a mapping is needed");
    }
    copy.entries[key] = {key_datum, value};
    return &copy;
}

const Datum* find(const Datum* map, const std::string& key) {
    if (map == nullptr || map->type != Datum::Type::Mapping) return nullptr;
    const auto found = map->entries.find(key);
    return found == map->entries.end() ? nullptr : found->second.value;
}

// What `old` should read as after `change`.
class Expected {
public:
    explicit Expected(Data& data) : data_(data) {}

    const Datum* after(const Datum* document, const StoreChange& change) {
        const std::string root_key = named(document, "root");
        const Datum* root = find(document, root_key);
        const std::string section_key = named(root, change.section);
        const Datum* section = find(root, section_key);
        if (change.legacy && section != nullptr && section->type == Datum::Type::Mapping) {
            section = migrated(section, *change.legacy);
        }
        const std::string set_key = named(section, change.set_name);
        const Datum* set = find(section, set_key);
        set = with_thresholds(set, change.white, change.black);
        section = with_entry(data_, section, set_key, set, key_datum(section, set_key, change.set_name));
        root =
            with_entry(data_, root, section_key, section, key_datum(root, section_key, change.section));
        return with_entry(data_, document, root_key, root, key_datum(document, root_key, "root"));
    }

private:
    const Datum* migrated(const Datum* section, std::pair<float, float> legacy) {
        Datum& copy = data_.make();
        copy = *section;
        copy.entries.erase(key("white_tresh"));
        copy.entries.erase(key("black_tresh"));
        const Datum* defaults =
            with_thresholds(find(&copy, key("default")), legacy.first, legacy.second);
        copy.entries[key("default")] = {string("default"), defaults};
        return &copy;
    }

    const Datum* with_thresholds(const Datum* set, float white, float black) {
        set = with_entry(data_, set, key("white_tresh"), stored(white), string("white_tresh"));
        return with_entry(data_, set, key("black_tresh"), stored(black), string("black_tresh"));
    }

    const Datum* string(const std::string& text) {
        Datum& datum = data_.make();
        datum.type = Datum::Type::String;
        datum.text = text;
        return &datum;
    }
    std::string key(const std::string& text) { return data_.key_of(string(text)); }

    // The key the store finds `name` under in `map`: the string, else, for
    // "null", a null key (as the store's lookups find it).
    std::string named(const Datum* map, const std::string& name) {
        std::string text = key(name);
        if (name != "null" || map == nullptr || map->type != Datum::Type::Mapping ||
            map->entries.count(text) != 0) {
            return text;
        }
        Datum null;
        const std::string null_key = data_.key_of(&null);
        return map->entries.count(null_key) != 0 ? null_key : text;
    }
    const Datum* key_datum(const Datum* map, const std::string& key_text, const std::string& name) {
        if (map != nullptr && map->type == Datum::Type::Mapping) {
            const auto found = map->entries.find(key_text);
            if (found != map->entries.end()) return found->second.key;
        }
        return string(name);
    }
    const Datum* stored(float value) {
        Datum& datum = data_.make();
        datum.type = Datum::Type::Stored;
        datum.stored = value;
        return &datum;
    }

    Data& data_;
};

// The first place where two data differ: keys on the way, and what each holds.
struct Difference {
    std::vector<std::string> path;
    std::string expected;
    std::string found;
};

class Comparison {
public:
    // True when alike; else `difference` says where.
    bool same(const Datum* expected, const Datum* found) {
        if (expected == nullptr || found == nullptr) {
            if (expected == found) return true;
            return differ(expected, found);
        }
        if (!seen_.insert({expected, found}).second) return true;
        if (expected->type == Datum::Type::Stored) {
            if ((found->type != Datum::Type::Float && found->type != Datum::Type::Int)) {
                return differ(expected, found);
            }
            const std::optional<float> value = parse_threshold(found->text);
            const bool equal = value && (*value == expected->stored ||
                                         (std::isnan(*value) && std::isnan(expected->stored)));
            return equal || differ(expected, found);
        }
        if (expected->type != found->type || expected->text != found->text)
            return differ(expected, found);
        if (expected->type == Datum::Type::Sequence) {
            if (expected->items.size() != found->items.size()) return differ(expected, found);
            for (std::size_t i = 0; i < expected->items.size(); ++i) {
                if (!same(expected->items[i], found->items[i])) {
                    difference.path.insert(difference.path.begin(), "[" + std::to_string(i) + "]");
                    return false;
                }
            }
        } else if (expected->type == Datum::Type::Mapping) {
            for (const auto& [text, entry] : expected->entries) {
                const auto other = found->entries.find(text);
                if (!same(entry.value, other == found->entries.end() ? nullptr : other->second.value)) {
                    difference.path.insert(difference.path.begin(), key_text(entry.key));
                    return false;
                }
            }
            for (const auto& [text, entry] : found->entries) {
                if (expected->entries.count(text) == 0) {
                    differ(nullptr, entry.value);
                    difference.path.insert(difference.path.begin(), key_text(entry.key));
                    return false;
                }
            }
        }
        return true;
    }

    Difference difference;

private:
    static std::string key_text(const Datum* key) {
        if (key->type == Datum::Type::Sequence || key->type == Datum::Type::Mapping) {
            std::string text = "(";
            text += describe(key);
            text += " key)";
            return text;
        }
        std::string text = "'";
        text += key->text;
        text += '\'';
        return text;
    }

    bool differ(const Datum* expected, const Datum* found) {
        difference.expected = describe(expected);
        difference.found = describe(found);
        return false;
    }

    std::set<std::pair<const Datum*, const Datum*>> seen_;
};

const char* reader_of(Schema schema) {
    switch (schema) {
        case Schema::Yaml11:
            return "YAML 1.1 readers (PyYAML)";
        case Schema::Yaml12:
            return "YAML 1.2 readers (ruamel.yaml)";
        case Schema::Yaml12Read11:
            return "ruamel.yaml, under the file's %YAML 1.1,";
    }
    return "YAML readers";
}

}  // namespace

void check_data_kept(const StandardReading& old, const StandardReading& written,
                     const StoreChange& change) {
    const Schema second = old.version == std::string("1.1") ? Schema::Yaml12Read11 : Schema::Yaml12;
    for (const Schema schema : {Schema::Yaml11, second}) {
        Data data(schema);
        const Datum* expected = Expected(data).after(data.of(old.root), change);
        const Datum* found = data.of(written.root);
        Comparison comparison;
        if (comparison.same(expected, found)) continue;
        std::string where;
        for (const std::string& step : comparison.difference.path) {
            where += (where.empty() ? "" : " > ") + step;
        }
        if (where.empty()) where = "the document";
        throw std::runtime_error(std::string(reader_of(schema)) + " would read " + where + " as " +
                                 comparison.difference.found + " instead of " +
                                 comparison.difference.expected + " after the store");
    }
}

void check_no_merge_above_sections(const StandardReading& old) {
    const auto refuse_merge = [](const StandardNode* map, const char* what) {
        if (map == nullptr || map->kind != StandardNode::Kind::Mapping) return;
        for (std::size_t i = 0; i + 1 < map->children.size(); i += 2) {
            const StandardNode& key = *map->children[i];
            if (key.kind == StandardNode::Kind::Scalar && key.plain && key.value == "<<") {
                throw std::runtime_error(std::string(what) + " holds a merge key ('<<', line " +
                                         std::to_string(key.line) +
                                         "), which a new explicit entry would shadow");
            }
        }
    };
    refuse_merge(old.root, "the document's top mapping");
    if (old.root == nullptr || old.root->kind != StandardNode::Kind::Mapping) return;
    for (std::size_t i = 0; i + 1 < old.root->children.size(); i += 2) {
        const StandardNode& key = *old.root->children[i];
        if (key.kind == StandardNode::Kind::Scalar && key.value == "root") {
            refuse_merge(old.root->children[i + 1], "'root'");
        }
    }
}

}  // namespace oxlet::trimvault
