#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "AtomicFile.hpp"
#include "CalibrationType.hpp"

namespace oxlet::trimvault {

// The calibration vault: white/black thresholds per calibration type and
// named set, kept in one YAML file. Every call reads the file afresh and a
// store replaces it whole; nothing is cached.
class TrimVault {
public:
    // The process-wide vault on "./vantor.calibration.yml", resolved against
    // the working directory at each call.
    static TrimVault& instance();

    explicit TrimVault(std::filesystem::path file_path, ReplaceOptions replace_options = {});

    // Note the order: black before white.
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
    std::filesystem::path file_path_;
    ReplaceOptions replace_options_;
};

}  // namespace oxlet::trimvault
