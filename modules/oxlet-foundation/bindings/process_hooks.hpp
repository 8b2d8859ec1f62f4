#pragma once

// Ties the logging core to the interpreter's process life: writes out
// held-back records and removes the journal when the interpreter or a
// multiprocessing child ends. Registered once per process, on the first initialize_logging;
// forked children inherit the registration. The whole fork and exit story of
// the log is told in src/logging/Core.cpp, above prepare_fork.
void register_logging_process_hooks();
