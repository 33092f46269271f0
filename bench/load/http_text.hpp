#pragma once

// Reading and writing the text of HTTP heads, as the load test's clients and origins do.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace proxy::load {

bool equal_ignoring_case(std::string_view a, std::string_view b);

// The value of a field, its name matched without letter case; nullopt when absent.
std::optional<std::string_view> field_value(std::string_view head, std::string_view name);

std::optional<std::uint64_t> number_in(std::string_view text, int base = 10);

bool is_chunked(std::string_view head);

bool asks_close(std::string_view head);

int status_of(std::string_view head);

std::string request_head(std::string_view method, std::string_view authority, std::string_view path, std::string_view extra);

}  // namespace proxy::load
