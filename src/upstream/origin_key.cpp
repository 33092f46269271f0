/*
 * Splits absolute request targets into views, compares and hashes origins, and builds the URI and
 * Host text from a scheme and an authority. Equality and hash both disregard ASCII case and have
 * to agree on it, or equal keys would fall into different buckets. Nothing here normalises a key:
 * only the Host value drops user-info and a default port.
 */
#include "upstream/origin_key.hpp"

#include <charconv>
#include <functional>

#include "http/header_map.hpp"

namespace proxy {
namespace {

// Works on ASCII alone, whatever the locale; bytes above 127 pass unchanged.
char fold(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_scheme(std::string_view text)
{
    if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) {
        return false;
    }
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '-' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string OriginKey::origin_uri() const
{
    std::string uri;
    uri.reserve(scheme.size() + authority.size() + 4);
    uri.append(scheme).append("://").append(authority).push_back('/');
    return uri;
}

bool operator==(const OriginKey& a, const OriginKey& b)
{
    return equals_ignoring_case(a.scheme, b.scheme) && equals_ignoring_case(a.authority, b.authority);
}

std::size_t OriginKeyHash::operator()(const OriginKey& key) const
{
    // FNV-1a over the folded bytes, with a separator so that the parts cannot run together.
    std::size_t hash = 1469598103934665603ull;
    auto add = [&hash](char c) {
        // Without the cast, a byte above 127 would be sign-extended where char is signed and would
        // flip the high bits too.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    };
    for (char c : key.scheme) {
        add(fold(c));
    }
    add('\0');
    for (char c : key.authority) {
        add(fold(c));
    }
    return hash;
}

std::optional<AbsoluteTarget> split_absolute_target(std::string_view target)
{
    std::size_t colon = target.find("://");
    if (colon == std::string_view::npos || !is_scheme(target.substr(0, colon))) {
        return std::nullopt;
    }
    std::string_view rest = target.substr(colon + 3);
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (authority.empty()) {
        return std::nullopt;
    }
    std::string_view path_and_query = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // A fragment is never sent (RFC 9110 §7.1).
    path_and_query = path_and_query.substr(0, path_and_query.find('#'));
    return AbsoluteTarget{target.substr(0, colon), authority, path_and_query};
}

std::string host_field_value(std::string_view scheme, std::string_view authority)
{
    // The last '@' counts, so "u@v@h:81" leaves "h:81".
    std::size_t at = authority.rfind('@');
    std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::string_view host = host_port;
    std::string_view port;
    std::size_t search_from = 0;
    // Colons inside brackets belong to the address, so the search starts at the closing one: in
    // "[::1]:8443" it starts at 4 and finds the colon at 5. An unclosed bracket means no port is
    // looked for.
    if (!host_port.empty() && host_port.front() == '[') {
        std::size_t close = host_port.find(']');
        search_from = close == std::string_view::npos ? host_port.size() : close;
    }
    std::size_t port_colon = host_port.find(':', search_from);
    if (port_colon != std::string_view::npos) {
        host = host_port.substr(0, port_colon);
        port = host_port.substr(port_colon + 1);
    }
    unsigned default_port = equals_ignoring_case(scheme, "https") || equals_ignoring_case(scheme, "wss") ? 443 : 80;
    unsigned number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // Compared as a number, so "0443" is also the default for https. A bare trailing colon is
    // dropped; a port that is not a number or overflows is kept as received.
    bool is_default = port.empty() || (ec == std::errc() && end == port.data() + port.size() && number == default_port);
    std::string value(host);
    if (!is_default) {
        value.push_back(':');
        value.append(port);
    }
    return value;
}

}  // namespace proxy
