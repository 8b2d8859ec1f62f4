#include "TrimVault.hpp"

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include "AtomicFile.hpp"
#include "CalibrationDocument.hpp"
#include "StandardReading.hpp"
#include "logging/Filter.hpp"

namespace oxlet::trimvault {
namespace {

namespace fs = std::filesystem;

// A store that finds the file replaced under it (by a program that takes no
// lock) reads it again and redoes the change, this many times in all.
constexpr int kStoreAttempts = 3;

struct CalibrationText {
    std::optional<std::string> text;  // nothing: no file, or zero bytes
    FileStamp stamp;                  // of the file read
};

[[noreturn]] void too_large(const fs::path& path, std::uintmax_t size) {
    throw std::runtime_error("calibration file '" + path.string() + "' is " + std::to_string(size) +
                             " bytes, more than the " + std::to_string(kMaxFileBytes) +
                             " bytes a calibration file may hold");
}

// The file's text and what it was read from. Throws
// std::filesystem::filesystem_error when the existence or size query fails,
// std::runtime_error for a file over kMaxFileBytes (before reading it) and
// YAML::BadFile when the content cannot be read.
CalibrationText read_calibration_file(const fs::path& path) {
    if (!fs::exists(path)) return {};
    const std::uintmax_t size = fs::file_size(path);
    if (size > kMaxFileBytes) too_large(path, size);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw YAML::BadFile(path.string());
    CalibrationText read;
    struct stat status {};
    std::string text;
    bool failed = ::fstat(fd, &status) != 0;
    if (!failed) read.stamp = FileStamp::of(status);
    // Read to the end, whatever the size said: the file may grow meanwhile.
    char buffer[65536];
    while (!failed) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            failed = got < 0;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > kMaxFileBytes) {
            ::close(fd);
            too_large(path, text.size());
        }
    }
    ::close(fd);
    if (failed) throw YAML::BadFile(path.string());
    if (!text.empty()) read.text = std::move(text);
    return read;
}

// The section of `type` in the file, or nothing when the file, "root" or the
// section is absent.
std::optional<YAML::Node> load_section(const fs::path& path, CalibrationType type) {
    const std::optional<std::string> text = read_calibration_file(path).text;
    if (!text) return std::nullopt;
    try {
        return find_section(parse_calibration_text(*text), type);
    } catch (const TooLargeDocument& e) {
        throw std::runtime_error("calibration file '" + path.string() + "' " + e.what());
    }
}

}  // namespace

TrimVault& TrimVault::instance() {
    static TrimVault vault("./vantor.calibration.yml");
    return vault;
}

TrimVault::TrimVault(std::filesystem::path file_path, ReplaceOptions replace_options)
    : file_path_(std::move(file_path)), replace_options_(std::move(replace_options)) {}

void TrimVault::store_readings(float black_threshold, float white_threshold, CalibrationType type,
                               const std::string& set_name) {
    const std::string refused =
        "cannot store calibration set '" + set_name + "' in '" + file_path_.string() + "': ";
    // Locked from the read to the rename: a store of another process cannot
    // slip in between and be overwritten with what was read before it. A
    // program that takes no lock can: the rename checks that the file is
    // still the one read.
    AtomicFile file(file_path_, replace_options_);
    for (int attempt = 1;; ++attempt) {
        const CalibrationText read = read_calibration_file(file_path_);
        std::string text;
        try {
            text = store_thresholds(read.text, type, set_name, white_threshold, black_threshold);
        } catch (const StoreRefused& e) {
            throw std::runtime_error(refused + e.what());
        }
        if (file.replace(text, read.stamp)) return;
        if (attempt == kStoreAttempts) {
            throw std::runtime_error(refused + "another program replaced the file " +
                                     std::to_string(kStoreAttempts) +
                                     " times while it was being stored, without taking its lock");
        }
    }
}

std::vector<float> TrimVault::get_readings(CalibrationType type, const std::string& set_name) const {
    const std::optional<YAML::Node> section = load_section(file_path_, type);
    if (!section) return {0.0f, 0.0f};
    const std::optional<YAML::Node> set = find_set(*section, set_name);
    if (!set) return {0.0f, 0.0f};

    const std::optional<YAML::Node> white = find_threshold(*set, kWhiteKey);
    const std::string message = white ? white->Scalar() : std::string();
    if (logging::is_enabled_for(logging::Level::info, __FILE__)) {
        logging::log_filtered(logging::Level::info, __FILE__, message);
    }
    // A missing threshold is the conversion error of a value that is not a number.
    const auto value = [&](const std::optional<YAML::Node>& threshold) {
        if (!threshold) throw YAML::TypedBadConversion<float>(set->Mark());
        return threshold_value(*threshold);
    };
    const float white_value = value(white);
    const float black_value = value(find_threshold(*set, kBlackKey));
    return {white_value, black_value};
}

bool TrimVault::has_readings(CalibrationType type, const std::string& set_name) const {
    const std::optional<YAML::Node> section = load_section(file_path_, type);
    if (!section) return false;
    const std::optional<YAML::Node> set = find_set(*section, set_name);
    return set && has_threshold_keys(*set);
}

std::vector<std::string> TrimVault::get_set_names(CalibrationType type) const {
    const std::optional<YAML::Node> section = load_section(file_path_, type);
    if (!section) return {};
    return set_names(*section);
}

}  // namespace oxlet::trimvault
