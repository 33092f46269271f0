/*
 * Picks single facts out of the raw text of HTTP/1 heads and builds request heads. Nothing is
 * parsed ahead: field_value scans the head anew at each call, and the tests for chunked bodies and
 * closing rest on it. Field values come back as views into the caller's head, which must outlive
 * them.
 */
#include "load/http_text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace proxy::load {

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    // The sizes go first because std::equal reads b for the whole length of a.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string_view> field_value(std::string_view head, std::string_view name)
{
    // Starting at the first CRLF passes over the start line; the first field that matches wins.
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();) {
        std::size_t start = at + 2;
        std::size_t end = head.find("\r\n", start);
        std::string_view line = head.substr(start, end - start);
        at = end;
        if (line.size() > name.size() && line[name.size()] == ':' && equal_ignoring_case(line.substr(0, name.size()), name)) {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
                value.remove_prefix(1);
            }
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
                value.remove_suffix(1);
            }
            return value;
        }
    }
    return std::nullopt;
}

// Stops at the first character that is no digit, so "1a;x" in base 16 gives 26. Nothing to read,
// or a value beyond 64 bits, gives nullopt.
std::optional<std::uint64_t> number_in(std::string_view text, int base)
{
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end == text.data()) {
        return std::nullopt;
    }
    return value;
}

bool is_chunked(std::string_view head)
{
    auto coding = field_value(head, "transfer-encoding");
    // Only the end of the value counts, so "gzip, chunked" matches too.
    return coding && coding->size() >= 7 && equal_ignoring_case(coding->substr(coding->size() - 7), "chunked");
}

bool asks_close(std::string_view head)
{
    auto connection = field_value(head, "connection");
    return connection && equal_ignoring_case(*connection, "close");
}

int status_of(std::string_view head)
{
    if (!head.starts_with("HTTP/1.") || head.size() < 12) {
        return -1;
    }
    // In "HTTP/1.1 200" the code stands at offsets 9 to 11; 0 means that no number stood there.
    return static_cast<int>(number_in(head.substr(9, 3)).value_or(0));
}

std::string request_head(std::string_view method, std::string_view authority, std::string_view path, std::string_view extra)
{
    // `extra` must hold whole field lines, each with its CRLF, since the last CRLF here ends the
    // head.
    return std::string(method) + " http://" + std::string(authority) + std::string(path) + " HTTP/1.1\r\nHost: " +
           std::string(authority) + "\r\n" + std::string(extra) + "\r\n";
}

}  // namespace proxy::load
