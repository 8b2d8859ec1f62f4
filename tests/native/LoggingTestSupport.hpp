#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "logging/State.hpp"

// What the native logging tests share: a sink that records what reaches it,
// and the process marks of the logging core set for one test.

// Collects "<level>|<source>|<message>" for every record it receives. The
// source is the record's path as given ("(null)" for none), or its file name
// alone. Read `lines` once the writers are done.
class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    enum class Source { path, file_name };

    explicit RecordingSink(Source source = Source::path) : source_(source) {}

    std::vector<std::string> lines;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const char* path = msg.source.filename;
        std::string source = path ? path : "(null)";
        if (source_ == Source::file_name)
            source = std::filesystem::path(path ? path : "").filename().string();
        lines.push_back(std::to_string(msg.level) + "|" + source + "|" +
                        std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    Source source_;
};

// Stands in for the logging core: a default logger "core" that passes every
// level to `sink`. spdlog::drop_all() removes it.
inline void install_default_logger(std::shared_ptr<spdlog::sinks::sink> sink) {
    auto logger = std::make_shared<spdlog::logger>("core", std::move(sink));
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
}

// Sets `initialized` and `shut_down` for its lifetime and puts back the values
// it found, so that no test leaves logging active (or shut down) for the next.
class LoggingMarks {
public:
    explicit LoggingMarks(bool initialized, bool shut_down = false)
        : initialized_before_(logging::initialized.load()),
          shut_down_before_(logging::shut_down.load()) {
        logging::initialized = initialized;
        logging::shut_down = shut_down;
    }
    ~LoggingMarks() {
        logging::initialized = initialized_before_;
        logging::shut_down = shut_down_before_;
    }
    LoggingMarks(const LoggingMarks&) = delete;
    LoggingMarks& operator=(const LoggingMarks&) = delete;

private:
    bool initialized_before_;
    bool shut_down_before_;
};
