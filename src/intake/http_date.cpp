/*
 * Formats the current UTC time into a per-thread buffer and reuses the text while the second is
 * unchanged; no state is shared between threads, so no lock is needed.
 */
#include "intake/http_date.hpp"

#include <cstdio>
#include <ctime>

#include "common/platform.hpp"

namespace proxy {

std::string_view http_date_now()
{
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Differs from the current time, so a thread's first call formats.
    thread_local std::time_t formatted_second = -1;
    thread_local char text[32];
    thread_local int length = 0;

    std::time_t now = std::time(nullptr);
    if (now != formatted_second) {
        std::tm utc = utc_calendar(now);
        // tm_mon counts from 0 and tm_year from 1900: November 1994 is 10 and 94.
        length = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[utc.tm_wday],
                               utc.tm_mday, MONTHS[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                               utc.tm_sec);
        formatted_second = now;
    }
    return {text, static_cast<std::size_t>(length)};
}

}  // namespace proxy
