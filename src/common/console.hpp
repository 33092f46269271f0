#pragma once

// Whole lines on the console. Each stream has its own lock, held for one line,
// so lines from different threads never interleave. Standard error's lines go
// through a bounded queue to a writer thread of their own, so that a console that
// does not keep up never stops an event loop; past the bound, lines are dropped and
// their number is told.

#include <exception>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace proxy {

// Called first in main, before anything opens a descriptor. A standard stream that
// was closed at start gets /dev/null under its number, so that no socket can take
// that number and receive console lines; a closed standard output still makes
// write_output_line fail with "bad file descriptor".
void reserve_standard_streams();

// Starts standard error's writer thread; called in main, while nothing is short yet.
// Without it, lines are written by whoever says them.
void start_error_writer();

// Writes the line and flushes it; the error says why the write failed.
boost::system::error_code write_output_line(std::string_view line);

// Queued, never waits for the console. A failure to write to standard error is
// ignored: there is nowhere left to report it.
void write_error_line(std::string_view line);

// Waits until every line queued so far is written.
void flush_error_lines();

// The process's last words: the queued lines go first, then this one is written
// and waited for.
void write_last_error_line(std::string_view line);

// "task failed: " and what ended a task by an exception; only that task ends.
void report_task_failure(std::exception_ptr failure);

// The report of a condition that leaves the program unable to run: one line naming
// the main thread and the place of the call, then the process exits with status 101.
// The place is taken where the call is written (clang 14 has no std::source_location).
[[noreturn]] void fatal_stop(std::string_view message, const char* file = __builtin_FILE(),
                             int line = __builtin_LINE());

}  // namespace proxy
