/*
 * Checks a stored text by the data other YAML readers would get from it: this must equal the old
 * text's data with the store's thresholds put in. Data turns a reading's nodes into Datum values
 * with sorted keys and merges applied, Expected copies the mappings on the way to the set with one
 * entry replaced in each, and Comparison walks both results to the first difference. Datum values
 * point at each other and into the readings, so the readings, the change and both Data objects
 * must outlive the comparison. A separate check looks at the old reading alone and refuses merge
 * keys above the sections.
 */
#include "DataKept.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "Limits.hpp"
#include "PlainScalars.hpp"
#include "Threshold.hpp"

namespace oxlet::trimvault {
namespace {

// A node as a reader's data: its type and value, merge keys applied. Texts
// are views into the readings (or into Data), which outlive the check.
struct Datum {
    // The numeric order matters twice: key_less sorts keys by it first, and write_key turns it
    // into a letter from 'a' on. Both sides of a comparison must therefore use this same enum.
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
    struct Entry {
        Type key_type;
        std::string_view key_text;  // a collection key written out
        // Kept for the path in an error message; lookups compare only key_type and key_text, so a
        // search entry may leave it null.
        const Datum* key;
        const Datum* value;
    };
    Type type = Type::Null;
    std::string_view text;            // a scalar's value as its type compares it; a collection's tag
    float stored = 0.0f;              // Stored: a threshold this store writes
    std::vector<const Datum*> items;  // a sequence's
    std::vector<Entry> entries;       // a mapping's, by key, each key once
};

// Type first, then text, so the integer 1 and the string '1' are different keys. Every entries
// vector is kept in this order, because the binary searches, set_union and the walk in
// same_entries depend on it.
bool key_less(const Datum::Entry& a, const Datum::Entry& b) {
    return a.key_type != b.key_type ? a.key_type < b.key_type : a.key_text < b.key_text;
}
bool same_key(const Datum::Entry& a, const Datum::Entry& b) {
    return a.key_type == b.key_type && a.key_text == b.key_text;
}

// Stable: of equal keys, the later stays later. Most mappings are a set's
// few entries, which an insertion sort orders without a buffer.
void sort_by_key(std::vector<Datum::Entry>& entries) {
    if (entries.size() > 16) {
        std::stable_sort(entries.begin(), entries.end(), key_less);
        return;
    }
    // An entry moves left only past strictly greater keys, so equal keys keep their document
    // order, as with stable_sort above. build_mapping needs this to let the last duplicate win.
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const Datum::Entry entry = entries[i];
        std::size_t j = i;
        for (; j > 0 && key_less(entry, entries[j - 1]); --j) entries[j] = entries[j - 1];
        entries[j] = entry;
    }
}

constexpr std::string_view kYamlTag = "tag:yaml.org,2002:";

// What a scalar's tag makes of it; a plain one is of `plain`, its type
// under the schema.
Datum::Type scalar_type(const StandardNode& node, PlainType plain) {
    // For a plain scalar the schema's answer is final and the tag is not looked at. Each case
    // returns, so only scalars that are not plain reach the tag tests below.
    if (node.plain) {
        switch (plain) {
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
    // A scalar with no tag or with "!" is a string whatever its text looks like, so a quoted "5"
    // never equals a plain 5.
    const std::string& tag = node.tag;
    if (tag.empty() || tag == "!") return Datum::Type::String;
    // A standard tag gives the same type as the plain form would, so an int-tagged "5" and a plain
    // 5 both become Int with the text 5. Other tags, including unlisted names under this prefix,
    // end as Tagged.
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

// The text is left out where it would mislead: a collection's text is its tag, and Null and Stored
// have none.
std::string describe(const Datum* datum) {
    if (datum == nullptr) return "nothing";
    std::string what = type_name(datum->type);
    if (datum->type != Datum::Type::Sequence && datum->type != Datum::Type::Mapping &&
        datum->type != Datum::Type::Stored && datum->type != Datum::Type::Null) {
        what += " '";
        what += datum->text;
        what += '\'';
    }
    return what;
}

// The longest key text compared: a collection key written out.
constexpr std::size_t kLongestKey = 1 << 20;

// The data of the nodes of one reading under one schema, each node made once.
class Data {
public:
    // `plain_types`: by node id, each plain scalar's type under the schema.
    Data(const std::vector<PlainType>& plain_types, const StandardReading& reading)
        : plain_types_(plain_types),
          of_nodes_(reading.nodes.size()),
          made_(reading.nodes.size(), false) {}

    // Returns the one Datum of a node, building it and all it reaches on the first call. An alias
    // to the same node gives the same address, which Comparison relies on to recognise pairs it
    // has met. A null node, as for a document without a root, gives null.
    const Datum* of(const StandardNode* node) {
        if (node == nullptr) return nullptr;
        Datum& datum = of_nodes_[node->id];
        if (made_[node->id]) return &datum;
        // Set before the children are visited, so that a collection holding itself through an
        // alias gets its own address back instead of recursing without end. Such an inner visit
        // sees the Datum still incomplete.
        made_[node->id] = true;
        switch (node->kind) {
            case StandardNode::Kind::Scalar:
                datum.type = scalar_type(*node, plain_types_[node->id]);
                datum.text = scalar_text(datum.type, *node);
                break;
            case StandardNode::Kind::Sequence:
                datum.type = Datum::Type::Sequence;
                datum.text = node->tag;
                datum.items.reserve(node->children.size());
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

    // For values that belong to no node, such as Expected's copies. A deque keeps references valid
    // when it grows at the end, so earlier results stay usable while more are made.
    Datum& make() { return data_.emplace_back(); }

    // The entry a mapping finds `key` by: equal keys, equal entries.
    Datum::Entry entry_of(const Datum* key, const Datum* value) {
        // A scalar key is compared by its type and text as they are. A collection has no such
        // text, so it is written out into a string that texts_ owns; the view is taken only once
        // that string is complete.
        if (key->type != Datum::Type::Sequence && key->type != Datum::Type::Mapping) {
            return {key->type, key->text, key, value};
        }
        std::string& text = texts_.emplace_back();
        write_key(key, text, 0);
        return {key->type, text, key, value};
    }

private:
    // The value a scalar's type compares: the text, but for the spellings
    // of one null or one truth value.
    std::string_view scalar_text(Datum::Type type, const StandardNode& node) {
        // All null spellings get the same empty text, so '~' and 'null' are equal, both as values
        // and as keys.
        if (type == Datum::Type::Null) return {};
        if (type == Datum::Type::Bool) {
            // The first letter settles most spellings: 'Yes' and 'true' give true, 'no' and
            // 'False' give false. 'on' and 'off' share theirs, so the spellings of 'on' are
            // compared whole and 'off' falls through to false. An empty value counts as false.
            const char c = node.value.empty() ? 'f' : node.value[0];
            const bool truth = c == 't' || c == 'T' || c == 'y' || c == 'Y' || node.value == "on" ||
                               node.value == "On" || node.value == "ON";
            return truth ? "true" : "false";
        }
        // The tag becomes part of the text, so equal values under different tags differ.
        if (type == Datum::Type::Tagged) return texts_.emplace_back(node.tag + '\n' + node.value);
        // Numbers and timestamps keep their spelling, so 1.0 and 1.00 count as different: a store
        // has to leave untouched values as they were written, not just numerically equal.
        return node.value;
    }

    // Writes a key so that different keys give different texts. Scalars carry their type letter
    // and length: the string ab is 'e2:ab' and the integer 5 is 'c1:5', so a sequence of both is
    // 'j', its tag, then '[e2:ab,c1:5,]'. The lengths keep a comma or bracket inside a scalar from
    // passing for structure.
    void write_key(const Datum* key, std::string& out, std::size_t depth) {
        // A key may hold itself through an alias.
        if (out.size() > kLongestKey || depth > kMaxStoreDepth) {
            // Without the limits, a key that contains itself would be written for ever. The size
            // is tested on entry to each call, so the text can pass the limit by what one step
            // adds.
            throw std::runtime_error("a mapping key is too large to compare");
        }
        out += static_cast<char>('a' + static_cast<int>(key->type));
        if (key->type == Datum::Type::Sequence) {
            out += key->text;
            out += '[';
            for (const Datum* item : key->items) {
                write_key(item, out, depth + 1);
                out += ',';
            }
            out += ']';
        } else if (key->type == Datum::Type::Mapping) {
            out += key->text;
            out += '{';
            // Entries are already sorted and free of duplicates, so two mappings that differ only
            // in the order of their keys are written alike.
            for (const Datum::Entry& entry : key->entries) {
                out += static_cast<char>('a' + static_cast<int>(entry.key_type));
                out += std::to_string(entry.key_text.size());
                out += ':';
                out += entry.key_text;
                out += '=';
                write_key(entry.value, out, depth + 1);
                out += ',';
            }
            out += '}';
        } else {
            out += std::to_string(key->text.size());
            out += ':';
            out += key->text;
        }
    }

    // Fills datum.entries in three steps: collect own entries and merge bases, sort and drop
    // duplicates, then add what the bases bring. The reference to the entries survives the
    // recursive calls to of(), because the vector holding the nodes never grows.
    void build_mapping(Datum& datum, const StandardNode& node) {
        std::vector<const Datum*> merged;
        std::vector<Datum::Entry>& own = datum.entries;
        own.reserve(node.children.size() / 2);
        for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
            const Datum* key = of(node.children[i]);
            const Datum* value = of(node.children[i + 1]);
            // The merge entry itself is dropped, since its effect is applied below. A merge key
            // with any other value, such as a scalar, stays as an ordinary entry.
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
            own.push_back(entry_of(key, value));
        }
        // Of a key given twice (under this schema), the last counts.
        sort_by_key(own);
        std::size_t kept = 0;
        // Equal keys are now neighbours in document order, so skipping each one that has an equal
        // successor keeps the last. With a=1, a=2, b=3 the first is skipped and kept ends at 2.
        for (std::size_t i = 0; i < own.size(); ++i) {
            if (i + 1 < own.size() && same_key(own[i], own[i + 1])) continue;
            own[kept++] = own[i];
        }
        own.resize(kept);
        // Own keys win over merged ones, and the first merged over the next:
        // set_union takes an entry of both from its first range.
        for (const Datum* base : merged) {
            // A base's entries already include what it merges itself, because of() built it first.
            // Items of a merge list that are not mappings add nothing.
            if (base->type != Datum::Type::Mapping || base->entries.empty()) continue;
            std::vector<Datum::Entry> both;
            both.reserve(own.size() + base->entries.size());
            std::set_union(own.begin(), own.end(), base->entries.begin(), base->entries.end(),
                           std::back_inserter(both), key_less);
            own = std::move(both);
        }
    }

    // Only a reference: the PlainTypes it comes from must outlive this object.
    const std::vector<PlainType>& plain_types_;
    // Sized once in the constructor and never resized, since Datum pointers point into it.
    std::vector<Datum> of_nodes_;  // by node id, made once each
    std::vector<bool> made_;       // by node id
    std::deque<Datum> data_;       // the others
    // Key texts and tagged values that Datum views refer to; a deque, because a moved short string
    // would leave its views dangling.
    std::deque<std::string> texts_;
};

// Binary search by type and text. An absent map or one that is no mapping finds nothing, so
// lookups can be chained without checks in between.
const Datum::Entry* find(const Datum* map, const Datum::Entry& key) {
    if (map == nullptr || map->type != Datum::Type::Mapping) return nullptr;
    const auto at = std::lower_bound(map->entries.begin(), map->entries.end(), key, key_less);
    return at != map->entries.end() && same_key(*at, key) ? &*at : nullptr;
}

const Datum* value_of(const Datum::Entry* entry) { return entry == nullptr ? nullptr : entry->value; }

// What `old` should read as after `change`.
class Expected {
public:
    explicit Expected(Data& data) : data_(data) {}

    // Goes down from the document to the set, then rebuilds set, section, root and document from
    // the inside out, each as a copy with one entry replaced. The nodes of the old reading are not
    // changed, so a mapping also reached through an alias keeps its old data there.
    const Datum* after(const Datum* document, const StoreChange& change) {
        const Datum::Entry root_key = named(document, "root");
        const Datum* root = value_of(find(document, root_key));
        const Datum::Entry section_key = named(root, change.section);
        const Datum* section = value_of(find(root, section_key));
        // Migration comes before the set is looked up, so that storing into "default" starts from
        // the migrated values and then overwrites them.
        if (change.legacy && section != nullptr && section->type == Datum::Type::Mapping) {
            section = migrated(section, *change.legacy);
        }
        const Datum::Entry set_key = named(section, change.set_name);
        const Datum* set = with_thresholds(value_of(find(section, set_key)), change.white, change.black);
        section = with_entry(section, set_key, set);
        root = with_entry(root, section_key, section);
        return with_entry(document, root_key, root);
    }

private:
    // A new mapping: `map`'s entries (none when it is absent or null) with
    // `key` holding `value`.
    const Datum* with_entry(const Datum* map, Datum::Entry key, const Datum* value) {
        Datum& copy = data_.make();
        copy.type = Datum::Type::Mapping;
        if (map != nullptr && map->type == Datum::Type::Mapping) {
            copy.entries = map->entries;
            copy.text = map->text;
        } else if (map != nullptr && map->type != Datum::Type::Null) {
            // A null or absent mapping may be created, but replacing a scalar or a sequence would
            // lose data, so this throws.
            throw std::runtime_error("the file holds " + describe(map) + " where a mapping is needed");
        }
        key.value = value;
        const auto at = std::lower_bound(copy.entries.begin(), copy.entries.end(), key, key_less);
        if (at != copy.entries.end() && same_key(*at, key)) {
            // Only the value changes; the entry keeps its old key, which may be a null key found
            // under "null".
            at->value = value;
        } else {
            // Inserting at the lower bound keeps the entries sorted for later searches.
            copy.entries.insert(at, key);
        }
        return &copy;
    }

    const Datum* migrated(const Datum* section, std::pair<float, float> legacy) {
        Datum& copy = data_.make();
        copy = *section;
        for (const char* name : {"white_tresh", "black_tresh"}) {
            const Datum::Entry key = string_key(name);
            const auto at = std::lower_bound(copy.entries.begin(), copy.entries.end(), key, key_less);
            // One erase per name is enough, because build_mapping left each key once.
            if (at != copy.entries.end() && same_key(*at, key)) copy.entries.erase(at);
        }
        const Datum::Entry defaults_key = string_key("default");
        const Datum* defaults =
            with_thresholds(value_of(find(&copy, defaults_key)), legacy.first, legacy.second);
        return with_entry(&copy, defaults_key, defaults);
    }

    const Datum* with_thresholds(const Datum* set, float white, float black) {
        set = with_entry(set, string_key("white_tresh"), stored(white));
        return with_entry(set, string_key("black_tresh"), stored(black));
    }

    Datum::Entry string_key(std::string_view text) {
        Datum& datum = data_.make();
        datum.type = Datum::Type::String;
        datum.text = text;
        return {datum.type, datum.text, &datum, nullptr};
    }

    // The key the store finds `name` under in `map`: the string, else, for
    // "null", a null key (as the store's lookups find it).
    Datum::Entry named(const Datum* map, std::string_view name) {
        Datum::Entry key = string_key(name);
        // A string key "null" is preferred; the null key is tried only when there is none. When
        // neither exists the string is returned, and with_entry adds it as a new key.
        if (name != "null" || find(map, key) != nullptr) return key;
        const Datum::Entry null{Datum::Type::Null, {}, nullptr, nullptr};
        if (const Datum::Entry* found = find(map, null)) return *found;
        return key;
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
        if (expected->type == Datum::Type::Stored) {
            // A threshold is compared as a number, not by spelling, but the reader must see a
            // number: a quoted '0.5' is a string and differs.
            if ((found->type != Datum::Type::Float && found->type != Datum::Type::Int)) {
                return differ(expected, found);
            }
            const std::optional<float> value = parse_threshold(found->text);
            // NaN is unequal to itself, so a stored NaN needs its own test to be recognised.
            const bool equal = value && (*value == expected->stored ||
                                         (std::isnan(*value) && std::isnan(expected->stored)));
            return equal || differ(expected, found);
        }
        if (expected->type != found->type || expected->text != found->text)
            return differ(expected, found);
        // A collection reached again through an alias is compared once.
        if (expected->type == Datum::Type::Sequence || expected->type == Datum::Type::Mapping) {
            // The pair is noted before its contents are compared, which also ends cycles.
            // Returning true is right for a pair still in progress: the first difference stops the
            // whole walk, so the outer visit still reports it.
            if (!seen_.insert({expected, found}).second) return true;
        }
        if (expected->type == Datum::Type::Sequence) {
            if (expected->items.size() != found->items.size()) return differ(expected, found);
            for (std::size_t i = 0; i < expected->items.size(); ++i) {
                if (!same(expected->items[i], found->items[i])) {
                    // The innermost level adds its step first and each caller puts its own in
                    // front, so the path ends up in order from the document down.
                    difference.path.insert(difference.path.begin(), "[" + std::to_string(i) + "]");
                    return false;
                }
            }
        } else if (expected->type == Datum::Type::Mapping) {
            return same_entries(expected->entries, found->entries);
        }
        return true;
    }

    Difference difference;

private:
    // Both sorted by key: a walk in step.
    bool same_entries(const std::vector<Datum::Entry>& expected,
                      const std::vector<Datum::Entry>& found) {
        std::size_t i = 0;
        std::size_t j = 0;
        while (i < expected.size() || j < found.size()) {
            // The side with the smaller key is taken alone, and both when the keys are equal. With
            // expected a, c and found a, b, c, the second step takes only b, so same() gets null
            // for the expected value and reports 'nothing' against what b holds.
            const bool take_expected =
                j == found.size() || (i < expected.size() && !key_less(found[j], expected[i]));
            const bool take_found =
                i == expected.size() || (j < found.size() && !key_less(expected[i], found[j]));
            const Datum* mine = take_expected ? expected[i].value : nullptr;
            const Datum* theirs = take_found ? found[j].value : nullptr;
            const Datum* key = take_expected ? expected[i].key : found[j].key;
            if (!same(mine, theirs)) {
                difference.path.insert(difference.path.begin(), key_text(key));
                return false;
            }
            if (take_expected) ++i;
            if (take_found) ++j;
        }
        return true;
    }

    static std::string key_text(const Datum* key) {
        if (key == nullptr || key->type == Datum::Type::Null) return "(the null key)";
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

    // Returns false so that callers can record the difference and leave in one statement.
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

// The type of each plain scalar of a reading under YAML 1.1 and under the
// second schema, by node id, each resolved once.
struct PlainTypes {
    std::vector<PlainType> yaml11;
    std::vector<PlainType> second;
    // Whether some plain scalar has another type under the second schema:
    // otherwise both give the same data.
    bool differ = false;
};

PlainTypes resolve_plain_scalars(const StandardReading& reading, Schema second) {
    PlainTypes types;
    // Nodes that are not plain scalars keep this filler, which scalar_type does not use for them.
    // The vectors are indexed by node id, so ids must be below the number of nodes.
    types.yaml11.assign(reading.nodes.size(), PlainType::String);
    types.second.assign(reading.nodes.size(), PlainType::String);
    for (const StandardNode& node : reading.nodes) {
        if (node.kind != StandardNode::Kind::Scalar || !node.plain) continue;
        types.yaml11[node.id] = resolve_plain(node.value, Schema::Yaml11);
        types.second[node.id] = resolve_plain(node.value, second);
        types.differ = types.differ || types.yaml11[node.id] != types.second[node.id];
    }
    return types;
}

}  // namespace

// Throws std::runtime_error naming the reader, the path and both values at the first difference,
// and returns quietly when the data agree. Both texts are resolved under schemas chosen from the
// old text's version, which a store carries over into the new one.
void check_data_kept(const StandardReading& old, const StandardReading& written,
                     const StoreChange& change) {
    const Schema second = old.version == std::string("1.1") ? Schema::Yaml12Read11 : Schema::Yaml12;
    const PlainTypes old_types = resolve_plain_scalars(old, second);
    const PlainTypes new_types = resolve_plain_scalars(written, second);
    // If neither text has a plain scalar whose type depends on the schema, the second pass would
    // build the same data again, so it is skipped.
    const bool both = old_types.differ || new_types.differ;
    for (const Schema schema : {Schema::Yaml11, second}) {
        if (schema != Schema::Yaml11 && !both) break;
        const bool first = schema == Schema::Yaml11;
        Data old_data(first ? old_types.yaml11 : old_types.second, old);
        Data new_data(first ? new_types.yaml11 : new_types.second, written);
        // The Expected object is a temporary, but what it makes is owned by old_data and stays
        // valid for the comparison.
        const Datum* expected = Expected(old_data).after(old_data.of(old.root), change);
        const Datum* found = new_data.of(written.root);
        Comparison comparison;
        if (comparison.same(expected, found)) continue;
        std::string where;
        for (const std::string& step : comparison.difference.path) {
            where += (where.empty() ? "" : " > ") + step;
        }
        // The path is empty when the roots themselves differ, for example when the new text has no
        // root node.
        if (where.empty()) where = "the document";
        throw std::runtime_error(std::string(reader_of(schema)) + " would read " + where + " as " +
                                 comparison.difference.found + " instead of " +
                                 comparison.difference.expected + " after the store");
    }
}

// The store looks up "root" and the section by explicit keys only. If 'root' got its section
// through a merge, the store would add a new explicit one holding a single set, and the merged
// sets would vanish from what readers see. So any merge key at these two levels throws. Merges
// inside a section or a set are not refused here.
void check_no_merge_above_sections(const StandardReading& old) {
    const auto refuse_merge = [](const StandardNode* map, const char* what) {
        if (map == nullptr || map->kind != StandardNode::Kind::Mapping) return;
        for (std::size_t i = 0; i + 1 < map->children.size(); i += 2) {
            const StandardNode& key = *map->children[i];
            // A quoted "<<" is an ordinary string key, so only the plain form counts.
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
        // The search goes on after a match, so the value of each "root" key is checked, quoted or
        // plain.
        if (key.kind == StandardNode::Kind::Scalar && key.value == "root") {
            refuse_merge(old.root->children[i + 1], "'root'");
        }
    }
}

}  // namespace oxlet::trimvault
