#pragma once

#include <atomic>
#include <cstdint>

// Whether logging is on, kept in one word: the two process marks of the
// logging core are bits of `marks`, and `initialized` and `shut_down` are
// views of those bits. Core.cpp sets them; the filter side reads them, in
// both modules (each module has its own word). The file-aware log path is on
// only while the word holds `initialized` alone, so the suppressed call
// decides with one load.
namespace logging {

inline constexpr std::uint32_t initialized_mark = 1;  // set by init, cleared by shutdown
inline constexpr std::uint32_t shut_down_mark = 2;    // set by shutdown, never cleared

// Atomic so that threads logging outside the interpreter lock read it
// safely. Defined in State.cpp, so that each module links its own.
extern std::atomic<std::uint32_t> marks;

// True while the file-aware log path may write: initialized, never shut down.
inline bool filtered_path_on() noexcept {
    return marks.load(std::memory_order_acquire) == initialized_mark;
}

// One mark as a bool: reading it reads its bit, setting it sets or clears
// that bit alone (an atomic read-modify-write of the one word).
class Mark {
public:
    explicit constexpr Mark(std::uint32_t bit) noexcept : bit_(bit) {}
    bool load() const noexcept { return (marks.load(std::memory_order_acquire) & bit_) != 0; }
    operator bool() const noexcept { return load(); }
    const Mark& operator=(bool value) const noexcept {
        if (value) {
            marks.fetch_or(bit_, std::memory_order_acq_rel);
        } else {
            marks.fetch_and(~bit_, std::memory_order_acq_rel);
        }
        return *this;
    }

private:
    std::uint32_t bit_;
};

inline constexpr Mark initialized{initialized_mark};
inline constexpr Mark shut_down{shut_down_mark};

}  // namespace logging
