#pragma once

// Header fields of one message in received order. Names are stored in lower case
// and compared without letter case; values stay byte for byte as received, and a
// name may occur several times.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proxy {

struct HeaderField {
    std::string name;  // lower case
    std::string value;
};

class HeaderMap {
public:
    HeaderMap() = default;
    HeaderMap(const HeaderMap&) = default;
    HeaderMap(HeaderMap&&) noexcept = default;
    HeaderMap& operator=(const HeaderMap&) = default;
    HeaderMap& operator=(HeaderMap&&) noexcept = default;
    // Its field storage is kept for the thread's next head.
    ~HeaderMap();

    // The name must already be in lower case.
    void append(std::string name, std::string value);
    // Replaces every field of the name by one field at the place of the first.
    void set(std::string_view name, std::string value);
    void erase(std::string_view name);

    bool contains(std::string_view name) const;
    std::optional<std::string_view> first(std::string_view name) const;
    // True when a comma-separated list field of the name holds the token, in any letter case.
    bool has_token(std::string_view name, std::string_view token) const;

    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }
    void reserve(std::size_t n) { fields_.reserve(n); }

private:
    std::vector<HeaderField> fields_;
};

bool equals_ignoring_case(std::string_view a, std::string_view b);
// Without leading and trailing spaces and tabs (optional whitespace, RFC 9110 §5.6.3).
std::string_view trim_whitespace(std::string_view text);
std::string to_lower(std::string_view text);

}  // namespace proxy
