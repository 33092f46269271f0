/*
 * Turns raw benchmark numbers into table text: one function reduces the rounds to a single value,
 * the other formats it for reading. Neither keeps state.
 */
#pragma once

// How the benchmarks print their figures: medians of rounds, and numbers grouped by
// thousands as the notes write them.

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace proxy::bench {

// Takes a copy because it sorts; an even count averages the middle two, so {10, 1, 3, 2} gives
// 2.5.
inline double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Only digits before the point are grouped, after the sign: -1234.5 with one decimal gives
// "-1,234.5".
inline std::string grouped(double value, int decimals = 0)
{
    char text[64];
    int length = std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string_view digits(text, static_cast<std::size_t>(std::max(length, 0)));
    std::size_t begin = !digits.empty() && digits.front() == '-' ? 1 : 0;
    std::size_t end = std::min(digits.find('.'), digits.size());
    std::string out(digits.substr(0, begin));
    for (std::size_t i = begin; i < end; ++i) {
        out += digits[i];
        std::size_t left = end - i - 1;
        if (left > 0 && left % 3 == 0) {
            out += ',';
        }
    }
    out += digits.substr(end);
    return out;
}

}  // namespace proxy::bench
