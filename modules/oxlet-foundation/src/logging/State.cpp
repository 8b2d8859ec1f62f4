/*
 * Defines this module's word of marks, constant-initialized to zero before any dynamic initializer
 * runs.
 */
#include "logging/State.hpp"

namespace logging {

constinit std::atomic<std::uint32_t> marks{0};

}  // namespace logging
