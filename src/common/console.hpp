#pragma once

// Whole lines on the console. Each stream has its own lock, held for one line,
// so lines from different threads never interleave.

#include <string_view>

#include <boost/system/error_code.hpp>

namespace proxy {

// Writes the line and flushes it; the error says why the write failed.
boost::system::error_code write_output_line(std::string_view line);

// A failure to write to standard error is ignored: there is nowhere left to report it.
void write_error_line(std::string_view line);

// The report of a condition that leaves the program unable to run: one line naming
// the thread, then the process exits with status 101.
[[noreturn]] void fatal_stop(std::string_view message);

}  // namespace proxy
