/*
 * Prints phase titles and turns KiB counts and latency samples into figures; percentiles merges
 * the samples of all parts before it ranks them.
 */
#include "load/report.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace proxy::load {

void print_phase(const char* name)
{
    std::printf("\n== %s ==\n", name);
    std::fflush(stdout);
}

std::string mib(long kib)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(kib) / 1024);
    return text;
}

Percentiles percentiles(std::vector<std::vector<double>> parts)
{
    std::vector<double> all;
    for (auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    Percentiles p;
    p.samples = all.size();
    if (all.empty()) {
        return p;
    }
    std::sort(all.begin(), all.end());
    // The index rounds down: 200 samples give p50 at index 100 and p99 at index 198.
    p.p50 = all[all.size() / 2];
    p.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return p;
}

}  // namespace proxy::load
