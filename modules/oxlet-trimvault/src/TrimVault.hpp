#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "AtomicFile.hpp"
#include "CalibrationType.hpp"

namespace oxlet::trimvault {

// The calibration vault: white/black thresholds per calibration type and
// named set, kept in one YAML file. Every call reads the file afresh (a file
// over kMaxFileBytes is refused before it is read) and a store replaces it
// whole; nothing is cached. This class does the I/O, the locking and the
// order of the steps; CalibrationDocument holds the format's rules.
class TrimVault {
public:
    // The process-wide vault on "./vantor.calibration.yml", resolved against
    // the working directory at each call.
    static TrimVault& instance();

    explicit TrimVault(std::filesystem::path file_path, ReplaceOptions replace_options = {});

    // Every call throws std::filesystem::filesystem_error (naming the path)
    // when the existence or size query fails; std::runtime_error "cannot
    // read calibration file '<path>': <the system's reason>" when the file
    // cannot be opened or read, and one naming the file and its size for a
    // file over kMaxFileBytes; and yaml-cpp's errors (YAML::ParserException
    // for text that is not YAML, YAML::BadSubscript and YAML::BadConversion
    // where the document's shape or a value rules the call out), of their own
    // types, with the line and column and ", in calibration file '<path>'"
    // at the end.
    //
    // Note the order: black before white. Holds the file's update lock
    // throughout (AtomicFile); when the file is replaced meanwhile by a
    // program that takes no lock, reads it again and redoes the change, 3
    // times in all, then throws std::runtime_error. Throws the errors of the
    // reads, and std::runtime_error naming the set and the file for a store
    // the content rules out (store_thresholds) or that cannot write.
    void store_readings(float black_threshold, float white_threshold, CalibrationType type,
                        const std::string& set_name);
    // [white, black]; [0, 0] when the set is absent.
    std::vector<float> get_readings(CalibrationType type, const std::string& set_name) const;
    // Whether the set holds both threshold keys, whatever their values.
    bool has_readings(CalibrationType type, const std::string& set_name) const;
    // Names of the sets of `type` that are mappings, in document order.
    std::vector<std::string> get_set_names(CalibrationType type) const;

    const std::filesystem::path& file_path() const { return file_path_; }

private:
    std::vector<float> readings(CalibrationType type, const std::string& set_name) const;

    std::filesystem::path file_path_;
    ReplaceOptions replace_options_;
};

}  // namespace oxlet::trimvault
