/*
 * Keeps fields in a plain vector and finds them by linear search, which preserves their order and
 * their duplicates. Lookups compare names exactly and rely on stored and requested names both
 * being in lower case; only list tokens go through equals_ignoring_case. The vector's storage
 * circulates through a spare list of the thread: append takes from it and the destructor gives
 * back.
 */
#include "http/header_map.hpp"

#include <algorithm>

#include "common/spare_list.hpp"

namespace proxy {
namespace {

char lower(char c)
{
    // ASCII letters only and independent of the locale; other bytes pass through unchanged.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Field storage of the standard size, from heads that have ended.
thread_local SpareList<std::vector<HeaderField>, 32> spare_fields;

constexpr std::size_t FIELDS_RESERVED = 8;

}  // namespace

HeaderMap::~HeaderMap()
{
    // A vector that has grown past the standard size is freed instead, so the spare list holds
    // blocks of one size.
    if (fields_.capacity() == FIELDS_RESERVED) {
        spare_fields.give(std::move(fields_));
    }
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    // The sizes must be compared first: std::equal is given no end for b and would read past a
    // shorter one.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim_whitespace(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

std::string to_lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

void HeaderMap::append(std::string name, std::string value)
{
    // A capacity of zero means no storage yet, so a map that was filled or reserved before keeps
    // what it has.
    if (fields_.capacity() == 0 && !spare_fields.take(fields_)) {
        // Most heads have a dozen fields or fewer: one allocation instead of a doubling series.
        fields_.reserve(FIELDS_RESERVED);
    }
    fields_.push_back(HeaderField{std::move(name), std::move(value)});
}

void HeaderMap::set(std::string_view name, std::string value)
{
    auto first_match = std::find_if(fields_.begin(), fields_.end(),
                                    [&](const HeaderField& f) { return f.name == name; });
    if (first_match == fields_.end()) {
        fields_.push_back(HeaderField{std::string(name), std::move(value)});
        return;
    }
    first_match->value = std::move(value);
    // The search starts after the first match, which already holds the new value and must survive.
    // With fields a, b, a, setting a leaves a, b.
    fields_.erase(std::remove_if(std::next(first_match), fields_.end(),
                                 [&](const HeaderField& f) { return f.name == name; }),
                  fields_.end());
}

void HeaderMap::erase(std::string_view name)
{
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const HeaderField& f) { return f.name == name; }),
                  fields_.end());
}

bool HeaderMap::contains(std::string_view name) const
{
    return first(name).has_value();
}

std::optional<std::string_view> HeaderMap::first(std::string_view name) const
{
    for (const HeaderField& f : fields_) {
        if (f.name == name) {
            // The view points into the stored value, so changing or destroying the map can
            // invalidate it.
            return f.value;
        }
    }
    return std::nullopt;
}

bool HeaderMap::has_token(std::string_view name, std::string_view token) const
{
    for (const HeaderField& f : fields_) {
        if (f.name != name) {
            continue;
        }
        // For "close, Keep-Alive" and the token "keep-alive", the first item fails, the rest is "
        // Keep-Alive", and trimming makes it match. Without a match the search goes on to the next
        // field of the same name.
        std::string_view rest = f.value;
        while (!rest.empty()) {
            std::size_t comma = rest.find(',');
            std::string_view item = trim_whitespace(rest.substr(0, comma));
            if (equals_ignoring_case(item, token)) {
                return true;
            }
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

}  // namespace proxy
