/*
 * Renders two columns of a log line: the time elapsed since the timer's origin, and a shortened
 * source file name. Each formatter appends to the buffer spdlog passes in, behind whatever the
 * pattern has already put there. The source column goes through shorten_source_path, which picks
 * one of three short forms by markers in the path, and is then padded with blanks. The formatters
 * keep no state of their own; the elapsed time rests on the shared timer_started and timer_origin.
 */
#include "logging/PatternFlags.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "logging/ProjectRoot.hpp"
#include "logging/Timer.hpp"

namespace logging {

namespace {

// Padding is cut from this string, so its length must change together with source_column_width.
constexpr std::string_view blanks = "                              ";
static_assert(blanks.size() == source_column_width);

void append(std::string_view text, spdlog::memory_buf_t& dest) {
    dest.append(text.data(), text.data() + text.size());
}

// Package form: directories of `rest` as initials, then the file name, all
// joined by '.'; empty segments are skipped.
void append_package_form(std::string_view rest, spdlog::memory_buf_t& dest) {
    // Example: "logging/sinks/File.cpp" becomes "l.s.File.cpp". With a trailing slash the last
    // segment counts as a directory too, and is reduced to its initial.
    const auto last_slash = rest.rfind('/');
    bool first = true;
    std::size_t begin = 0;
    // The <= is harmless at begin == size: the segment is empty, and begin then moves past the
    // end.
    while (begin <= rest.size()) {
        auto end = rest.find('/', begin);
        if (end == std::string_view::npos) end = rest.size();
        if (end > begin) {
            if (!first) dest.push_back('.');
            first = false;
            const bool is_directory = last_slash != std::string_view::npos && end <= last_slash;
            if (is_directory) {
                dest.push_back(rest[begin]);
            } else {
                append(rest.substr(begin, end - begin), dest);
            }
        }
        begin = end + 1;
    }
}

// The fallback short name of a '/'-separated path: "src/utils/x" -> "s.u.x".
void abbreviate_path(std::string_view path, spdlog::memory_buf_t& dest) {
    const auto last_slash = path.rfind('/');
    if (last_slash == std::string_view::npos) {
        append(path, dest);
        return;
    }
    const std::string_view directories = path.substr(0, last_slash);
    std::size_t begin = 0;
    while (begin <= directories.size()) {
        auto end = directories.find('/', begin);
        if (end == std::string_view::npos) end = directories.size();
        const std::string_view segment = directories.substr(begin, end - begin);
        // "./src//x" therefore gives "s.x".
        if (!segment.empty() && segment != ".") {
            dest.push_back(segment.front());
            dest.push_back('.');
        }
        begin = end + 1;
    }
    append(path.substr(last_slash + 1), dest);
}

}  // namespace

// Example: 12345678901 ns is 12345 ms, written as "   12.345s".
void append_elapsed_time(std::int64_t elapsed_ns, spdlog::memory_buf_t& dest) {
    // Whole milliseconds first, so the last decimal is truncated, not rounded.
    const std::int64_t milliseconds = elapsed_ns / 1'000'000;
    // The digit loops below need a value of zero or more, since % of a negative number would yield
    // characters below '0'.
    if (milliseconds < 0) {
        fmt::format_to(fmt::appender(dest), "{:>9.3f}s", static_cast<double>(milliseconds) / 1000.0);
        return;
    }
    // The text of "{:>9.3f}s" for milliseconds / 1000.0, digit by digit from
    // the end: even fmt's integer formatting parses its format string at
    // every call, and this runs for every record written.
    char text[32];
    // The largest 64-bit nanosecond count gives 13 millisecond digits, 15 characters with the
    // point and the 's', so 32 is enough.
    char* const end = text + sizeof text;
    char* begin = end;
    *--begin = 's';
    std::int64_t rest = milliseconds;
    for (int decimal = 0; decimal < 3; ++decimal, rest /= 10)
        *--begin = static_cast<char>('0' + rest % 10);
    *--begin = '.';
    // Runs at least once, so that times under a second keep their "0" before the point.
    do {
        *--begin = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest > 0);
    // A minimum only: from 100000 seconds on, the text is wider and nothing is cut.
    constexpr std::ptrdiff_t width = 10;  // "{:>9.3f}" and the 's'
    while (end - begin < width) *--begin = ' ';
    dest.append(begin, end);
}

void shorten_source_path(const char* path, spdlog::memory_buf_t& dest) {
    const std::string relative = relative_source_path(path);
    // A view into `relative`, which must outlive every use of it below.
    const std::string_view text(relative);

    // Tried before the module marker, so a path that contains both takes the package form.
    constexpr std::string_view package_marker = "oxlet/";
    if (const auto at = text.find(package_marker); at != std::string_view::npos) {
        append_package_form(text.substr(at + package_marker.size()), dest);
        return;
    }

    constexpr std::string_view module_marker = "oxlet-";
    if (const auto at = text.find(module_marker); at != std::string_view::npos) {
        const auto c = at + module_marker.size();
        // Without a character to stand for the module, the path falls through to abbreviate_path.
        // Otherwise "modules/oxlet-foundation/src/logging/LogFile.hpp" gives "f.LogFile.hpp".
        if (c < text.size() && text[c] != '/') {
            const auto last_slash = text.rfind('/');
            const std::string_view file_name =
                last_slash == std::string_view::npos ? text : text.substr(last_slash + 1);
            fmt::format_to(fmt::appender(dest), "{}.{}", text[c], file_name);
            return;
        }
    }

    abbreviate_path(text, dest);
}

void ElapsedTimeFormatter::format(const spdlog::details::log_msg&, const std::tm&,
                                  spdlog::memory_buf_t& dest) {
    // The acquire load comes first: it is what orders the relaxed read of timer_origin after the
    // flag.
    if (!timer_started.load(std::memory_order_acquire)) {
        append("    0.000s", dest);
        return;
    }
    append_elapsed_time(steady_now_ns() - timer_origin.load(std::memory_order_relaxed), dest);
}

std::unique_ptr<spdlog::custom_flag_formatter> ElapsedTimeFormatter::clone() const {
    return std::make_unique<ElapsedTimeFormatter>();
}

void SourceFileFormatter::format(const spdlog::details::log_msg& msg, const std::tm&,
                                 spdlog::memory_buf_t& dest) {
    // `dest` may already hold earlier parts of the line, so the column's width is counted from
    // here.
    const std::size_t start = dest.size();
    const char* path = msg.source.filename;
    if (path != nullptr && path[0] != '\0') shorten_source_path(path, dest);
    const std::size_t written = dest.size() - start;
    // Longer names are left whole and push the rest of the line to the right.
    if (written < source_column_width) append(blanks.substr(0, source_column_width - written), dest);
}

std::unique_ptr<spdlog::custom_flag_formatter> SourceFileFormatter::clone() const {
    return std::make_unique<SourceFileFormatter>();
}

}  // namespace logging
