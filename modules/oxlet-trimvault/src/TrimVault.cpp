#include "TrimVault.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include "AtomicFile.hpp"
#include "CalibrationDocument.hpp"
#include "StandardReading.hpp"
#include "logging/Filter.hpp"
#include "posix/Files.hpp"

namespace oxlet::trimvault {
namespace {

namespace fs = std::filesystem;

// A store that finds the file replaced under it (by a program that takes no
// lock) reads it again and redoes the change, this many times in all.
constexpr int kStoreAttempts = 3;

struct CalibrationText {
    std::optional<std::string> text;  // nothing: no file, or zero bytes
    FileStamp stamp;                  // of the file read
    // Open while a store uses `stamp`: no other file can take its inode number.
    posix::Descriptor file;
};

[[noreturn]] void too_large(const fs::path& path, std::uintmax_t size) {
    throw std::runtime_error("calibration file '" + path.string() + "' is " + std::to_string(size) +
                             " bytes, more than the " + std::to_string(kMaxFileBytes) +
                             " bytes a calibration file may hold");
}

[[noreturn]] void cannot_read(const fs::path& path, int error) {
    throw std::runtime_error("cannot read calibration file '" + path.string() +
                             "': " + std::strerror(error));
}

// The file's text and what it was read from. Throws
// std::filesystem::filesystem_error when the existence or size query fails,
// and std::runtime_error naming the file and the cause for a file over
// kMaxFileBytes (before reading it; or once it grows past them) and for one
// that cannot be opened or read.
CalibrationText read_calibration_file(const fs::path& path) {
    if (!fs::exists(path)) return {};
    const std::uintmax_t size = fs::file_size(path);
    if (size > kMaxFileBytes) too_large(path, size);
    CalibrationText read;
    read.file = posix::Descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (read.file.get() < 0) cannot_read(path, errno);
    struct stat status {};
    if (::fstat(read.file.get(), &status) != 0) cannot_read(path, errno);
    read.stamp = FileStamp::of(status);
    posix::ReadAll content = posix::read_all(read.file.get(), kMaxFileBytes);
    if (content.error != 0) cannot_read(path, content.error);
    if (content.over_bound) {
        // Grown past the bound since the size query: its size now.
        const bool known = ::fstat(read.file.get(), &status) == 0 && status.st_size > 0;
        too_large(path, known ? std::max<std::uintmax_t>(status.st_size, kMaxFileBytes + 1)
                              : kMaxFileBytes + 1);
    }
    if (!content.bytes.empty()) read.text = std::move(content.bytes);
    return read;
}

// yaml-cpp's errors give the line and column, not the file: the same error,
// of the same type, with the file's name after its message.
template <typename Error>
class InCalibrationFile : public Error {
public:
    InCalibrationFile(const Error& error, const fs::path& path)
        : Error(error),
          text_(std::string(error.what()) + ", in calibration file '" + path.string() + "'") {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

template <typename Call>
auto naming_the_file(const fs::path& path, Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const YAML::ParserException& e) {
        throw InCalibrationFile<YAML::ParserException>(e, path);
    } catch (const YAML::BadSubscript& e) {
        throw InCalibrationFile<YAML::BadSubscript>(e, path);
    } catch (const YAML::BadConversion& e) {
        throw InCalibrationFile<YAML::BadConversion>(e, path);
    } catch (const YAML::Exception& e) {
        throw InCalibrationFile<YAML::Exception>(e, path);
    }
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
    // Locked from the read to the replacement: a store of another process
    // cannot slip in between and be overwritten with what was read before
    // it. A program that takes no lock can: the replacement checks that what
    // it takes out is the file read, which stays open until then.
    AtomicFile file(file_path_, replace_options_);
    for (int attempt = 1;; ++attempt) {
        const CalibrationText read = read_calibration_file(file_path_);
        std::string text;
        try {
            text = naming_the_file(file_path_, [&] {
                return store_thresholds(read.text, type, set_name, white_threshold, black_threshold);
            });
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
    return naming_the_file(file_path_, [&] { return readings(type, set_name); });
}

std::vector<float> TrimVault::readings(CalibrationType type, const std::string& set_name) const {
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
    return naming_the_file(file_path_, [&] {
        const std::optional<YAML::Node> section = load_section(file_path_, type);
        if (!section) return false;
        const std::optional<YAML::Node> set = find_set(*section, set_name);
        return set && has_threshold_keys(*set);
    });
}

std::vector<std::string> TrimVault::get_set_names(CalibrationType type) const {
    return naming_the_file(file_path_, [&] {
        const std::optional<YAML::Node> section = load_section(file_path_, type);
        return section ? set_names(*section) : std::vector<std::string>{};
    });
}

}  // namespace oxlet::trimvault
