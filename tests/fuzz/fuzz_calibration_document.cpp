// libFuzzer target over the calibration vault: any bytes as the calibration
// file. Every operation must either answer or throw one of the vault's
// documented errors (all std::runtime_error: YAML parse, subscript,
// conversion and bad-file errors, filesystem errors, write failures); a
// store that succeeds must read back exactly and leave every other readable
// set as it was; a store never cuts a file of several documents to its first
// one, and what it writes is one document. Anything else (another exception, a crash, a sanitizer
// report) is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "CalibrationDocument.hpp"
#include "TrimVault.hpp"

namespace fs = std::filesystem;
using oxlet::trimvault::CalibrationType;
using oxlet::trimvault::count_documents;
using oxlet::trimvault::ReplaceOptions;
using oxlet::trimvault::TrimVault;

namespace {

// 2 and -1 share the "unknown-calibration" section.
const CalibrationType kTypes[] = {static_cast<CalibrationType>(0), static_cast<CalibrationType>(1),
                                  static_cast<CalibrationType>(2)};

TrimVault& vault() {
    static const fs::path directory = [] {
        const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        fs::path d = base / ("oxlet-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    // Durability is not what is fuzzed here; skip the fsyncs.
    ReplaceOptions options;
    options.flush_to_disk = false;
    static TrimVault instance(directory / "vantor.calibration.yml", options);
    return instance;
}

using Key = std::pair<int, std::string>;

template <class Operation>
auto attempt(Operation operation) -> std::optional<decltype(operation())> {
    try {
        return operation();
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

// A YAML file is Unicode text. yaml-cpp still reads names that are not UTF-8
// from it, but cannot always write them back unchanged (a quoted name gets
// U+FFFD for the bytes it cannot decode): the checks that a store keeps the
// other sets as they were leave such names out.
bool is_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80    ? 1
                                   : lead >= 0xF0 ? 4
                                   : lead >= 0xE0 ? 3
                                   : lead >= 0xC0 ? 2
                                                  : 0;
        if (length == 0 || length > text.size() - i) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

bool all_utf8(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (!is_utf8(name)) return false;
    }
    return true;
}

bool same(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i] || (a[i] != a[i] && b[i] != b[i]))) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TrimVault& v = vault();
    {
        std::ofstream out(v.file_path(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    // Reads: answer or a documented error, and the same answer twice.
    std::map<Key, std::vector<float>> readable;
    std::map<int, std::vector<std::string>> names_before;
    for (const CalibrationType type : kTypes) {
        const int t = static_cast<int>(type);
        auto names = attempt([&] { return v.get_set_names(type); });
        if (names && all_utf8(*names)) names_before[t] = *names;
        std::vector<std::string> candidates = names.value_or(std::vector<std::string>{});
        candidates.push_back("default");
        for (const auto& name : candidates) {
            const auto present = attempt([&] { return v.has_readings(type, name); });
            const auto readings = attempt([&] { return v.get_readings(type, name); });
            if (readings) {
                if (readings->size() != 2) finding("get_readings did not give two values");
                const auto again = attempt([&] { return v.get_readings(type, name); });
                if (!again || !same(*again, *readings)) finding("get_readings changed between reads");
                if (present && *present && all_utf8(names.value_or(std::vector<std::string>{}))) {
                    readable[{t, name}] = *readings;
                }
            }
        }
    }

    // A store into one set: reads back exactly, others unchanged.
    const CalibrationType type = kTypes[size ? data[0] % 3 : 0];
    const int t = static_cast<int>(type);
    const std::string name = size > 1 ? std::string(1, static_cast<char>('a' + data[1] % 4)) : "a";
    const bool stored = attempt([&] {
                            v.store_readings(0.25f, 0.75f, type, name);
                            return true;
                        }).has_value();
    if (!stored) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (attempt([&] { return count_documents(input, 2); }).value_or(0) > 1) {
        finding("a store cut a file of several documents to its first");
    }
    {
        std::ifstream in(v.file_path(), std::ios::binary);
        const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (attempt([&] { return count_documents(written, 2); }).value_or(0) != 1) {
            finding("a store wrote other than one document");
        }
    }
    const auto back = attempt([&] { return v.get_readings(type, name); });
    if (!back || !same(*back, {0.75f, 0.25f})) finding("stored readings do not read back");
    const auto present = attempt([&] { return v.has_readings(type, name); });
    if (!present || !*present) finding("stored set is not present");
    for (const auto& entry : readable) {
        const Key& key = entry.first;
        if (key == Key{t, name}) continue;
        const auto now =
            attempt([&] { return v.get_readings(static_cast<CalibrationType>(key.first), key.second); });
        if (!now || !same(*now, entry.second)) finding("a store changed another set's readings");
    }
    for (const auto& entry : names_before) {
        const int other = entry.first;
        if (other == t) continue;
        const auto now = attempt([&] { return v.get_set_names(static_cast<CalibrationType>(other)); });
        if (!now || *now != entry.second) finding("a store changed another type's set names");
    }
    return 0;
}
