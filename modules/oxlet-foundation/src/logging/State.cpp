/*
 * Defines the two process-wide logging marks, both false at start.
 */
#include "logging/State.hpp"

namespace logging {

std::atomic<bool> initialized{false};
std::atomic<bool> shut_down{false};

}  // namespace logging
