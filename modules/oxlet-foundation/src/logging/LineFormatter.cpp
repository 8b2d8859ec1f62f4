#include "logging/LineFormatter.hpp"

#include "logging/PatternFlags.hpp"

namespace logging {

namespace {

// The line a SharedLineFormatter made last on this thread, and for which record.
struct SharedLine {
    const spdlog::details::log_msg* msg = nullptr;
    spdlog::log_clock::time_point time{};
    spdlog::memory_buf_t text;
};
thread_local SharedLine shared_line;

}  // namespace

std::unique_ptr<spdlog::pattern_formatter> make_line_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local);
    formatter->add_flag<ElapsedTimeFormatter>('E').add_flag<SourceFileFormatter>('*');
    formatter->set_pattern(line_pattern);
    return formatter;
}

void SharedLineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    const std::size_t start = dest.size();
    inner_->format(msg, dest);
    auto& line = shared_line;
    line.msg = &msg;
    line.time = msg.time;
    line.text.clear();
    line.text.append(dest.data() + start, dest.data() + dest.size());
}

std::unique_ptr<spdlog::formatter> SharedLineFormatter::clone() const {
    return std::make_unique<SharedLineFormatter>(inner_->clone());
}

const spdlog::memory_buf_t* take_shared_line(const spdlog::details::log_msg& msg) {
    auto& line = shared_line;
    // Address and time identify the record: it lives on the logging thread's
    // stack for the one logger call that passes it to every sink.
    if (line.msg != &msg || line.time != msg.time) return nullptr;
    line.msg = nullptr;
    return &line.text;
}

}  // namespace logging
