#pragma once

// The origin a forwarded request goes to, as pooled connections are shared: the
// scheme and the authority exactly as received, equal and hashed without regard
// to ASCII letter case. An explicit default port makes another key.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace proxy {

struct OriginKey {
    std::string scheme;
    std::string authority;

    // "scheme://authority/", the form the connector takes.
    std::string origin_uri() const;
};

bool operator==(const OriginKey& a, const OriginKey& b);

struct OriginKeyHash {
    std::size_t operator()(const OriginKey& key) const;
};

// The parts of an absolute request target, as views into it.
struct AbsoluteTarget {
    std::string_view scheme;
    std::string_view authority;
    std::string_view path_and_query;  // empty when the target has neither
};

// nullopt unless the target has a scheme and a non-empty authority.
std::optional<AbsoluteTarget> split_absolute_target(std::string_view target);

// The Host field for an authority: user-info dropped, brackets of an IPv6 literal
// kept, the port only when it is not the scheme's default.
std::string host_field_value(std::string_view scheme, std::string_view authority);

}  // namespace proxy
