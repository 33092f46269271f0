#pragma once

// The table of faults and unusual exchanges, injected on both sides of the proxy while
// the load runs, each followed by a checked request on a new connection.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/async.hpp"
#include "load/clients.hpp"
#include "load/report.hpp"

namespace proxy::load {

struct FaultTally {
    int runs = 0;
    int unexpected = 0;    // the proxy did other than it should under the fault
    int failed_checks = 0; // the check after it failed
    std::string first_note;
};

// How many faults the table holds: a FaultTally each.
std::size_t fault_case_count();

// Runs every fault in turn, each followed by a checked request, for at least
// `min_rounds` rounds and on while the load runs (up to 20 times as many).
asio::awaitable<void> fault_loop(const Targets& targets, std::atomic<bool>& load_running, int min_rounds,
                                 std::uint64_t seed_base, std::vector<FaultTally>& tallies, std::atomic<int>& rounds);

// Prints the faults' outcomes (a table with `detail`, else only the faults that went
// wrong) and adds a failure for each that went wrong.
void report_faults(const std::vector<FaultTally>& tallies, int rounds, bool detail, Failures& failures);

}  // namespace proxy::load
