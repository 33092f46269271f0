#include "load/report.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>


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
    p.p50 = all[all.size() / 2];
    p.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return p;
}

}  // namespace proxy::load
