#pragma once

// Raw exchanges for the intake tests: one request on a fresh connection to a
// ServerUnderTest, everything the server wrote until it closed, and how that
// connection ended; Date values checked and masked so wire text compares exactly.

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/loopback.hpp"

namespace proxy::testing {

// True for an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") within a few seconds of now.
inline bool is_current_imf_fixdate(std::string_view text)
{
    using namespace std::chrono;
    static constexpr std::string_view DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
        return false;
    }
    auto number = [text](std::size_t at, std::size_t length) {
        int value = 0;
        for (char c : text.substr(at, length)) {
            if (c < '0' || c > '9') {
                return -1;
            }
            value = value * 10 + (c - '0');
        }
        return value;
    };
    unsigned month_number = 0;
    for (unsigned i = 0; i < 12; ++i) {
        if (MONTHS[i] == text.substr(8, 3)) {
            month_number = i + 1;
        }
    }
    int day_number = number(5, 2), year_number = number(12, 4);
    int hour = number(17, 2), minute = number(20, 2), second = number(23, 2);
    if (month_number == 0 || day_number < 0 || year_number < 0 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60) {
        return false;
    }
    year_month_day date{year(year_number), month(month_number), day(static_cast<unsigned>(day_number))};
    if (!date.ok()) {
        return false;
    }
    sys_days days(date);
    if (DAYS[weekday(days).c_encoding()] != text.substr(0, 3)) {
        return false;
    }
    auto stamp = days + hours(hour) + minutes(minute) + seconds(second);
    auto now = floor<seconds>(system_clock::now());
    return now - stamp <= seconds(5) && stamp - now <= seconds(5);
}

// The wire text with each Date value replaced by "*", after checking it.
inline std::string masked_dates(std::string wire)
{
    static constexpr std::string_view FIELD{"\r\nDate: "};
    for (std::size_t at = wire.find(FIELD); at != std::string::npos; at = wire.find(FIELD, at + 1)) {
        std::size_t start = at + FIELD.size();
        std::size_t end = wire.find("\r\n", start);
        if (end == std::string::npos) {
            break;
        }
        EXPECT_TRUE(is_current_imf_fixdate(std::string_view(wire).substr(start, end - start)))
            << wire.substr(start, end - start);
        wire.replace(start, end - start, "*");
    }
    return wire;
}

// "closed", "switched", or the description the proxy would log after "conn error: ".
inline std::string end_text(const result<ConnectionEnd>& end)
{
    if (!end) {
        return end.error().message();
    }
    return *end == ConnectionEnd::Closed ? "closed" : "switched";
}

struct Exchange {
    std::string wire;  // Date values masked
    std::string end;   // as end_text gives it
};

// Sends the request on a fresh connection, in pieces of `piece` bytes, reads until the
// server closes, and waits for that connection's end. One exchange at a time per server.
inline asio::awaitable<Exchange> exchange_until_close(ServerUnderTest& server, std::string request,
                                                      std::size_t piece = std::string::npos)
{
    std::size_t ended = server.ends().size();
    auto client = co_await server.connect();
    // The server may answer and close before the last piece: the reply is what counts.
    (void)co_await write_in_pieces(client, request, piece);
    Exchange exchange;
    exchange.wire = masked_dates(co_await read_to_end(client));
    co_await server.wait_for_ends(ended + 1);
    exchange.end = end_text(server.ends()[ended]);
    co_return exchange;
}

}  // namespace proxy::testing
