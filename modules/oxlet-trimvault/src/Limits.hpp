#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

// What a calibration file may hold. Both bounds are met by thousands of sets
// many times over; past them a call is refused before yaml-cpp builds a
// node, since yaml-cpp's nodes cost far more time and memory than the text.
namespace oxlet::trimvault {

// The largest calibration file read, in bytes (the text a store writes too).
inline constexpr std::uintmax_t kMaxFileBytes = 512 * 1024;

// The most parser events (one for each scalar, alias and collection start
// and end, and two for each document) a calibration file may hold.
inline constexpr std::size_t kMaxEvents = 30'000;

// The deepest nesting of collections a calibration file may hold: yaml-cpp's
// own limit.
inline constexpr std::size_t kMaxDepth = 2000;

// The deepest nesting a store takes: its checks of what other readers read
// walk the document recursively, and a Python thread may have a small stack.
inline constexpr std::size_t kMaxStoreDepth = 256;

// A text of more than kMaxEvents events: refused before yaml-cpp builds
// more nodes than that. The message begins "holds more than".
class TooLargeDocument : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The refusal of a text past kMaxEvents.
inline TooLargeDocument too_many_events() {
    return TooLargeDocument(
        "holds more than " + std::to_string(kMaxEvents) +
        " YAML events (about one for each node), the most a calibration file may hold");
}

}  // namespace oxlet::trimvault
