#pragma once

// How the load test tells what it met: the reasons it fails, phase titles, figures.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace proxy::load {

struct Failures {
    std::vector<std::string> reasons;
    void add(std::string reason) { reasons.push_back(std::move(reason)); }
    void check(bool good, std::string reason)
    {
        if (!good) {
            add(std::move(reason));
        }
    }
};

void print_phase(const char* name);

std::string mib(long kib);

struct Percentiles {
    double p50 = 0, p99 = 0;
    std::size_t samples = 0;
};

Percentiles percentiles(std::vector<std::vector<double>> parts);

}  // namespace proxy::load
