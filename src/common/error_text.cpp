/*
 * Turns an error code into console text by its category: system and generic codes show their
 * number, and the longer form adds a kind name looked up in the platform's tables, while other
 * categories contribute just their message.
 */
#include "common/error_text.hpp"

#include <algorithm>
#include <string_view>

namespace proxy {
namespace {

bool is_os_error(const boost::system::error_code& ec)
{
    return ec.category() == boost::system::system_category() ||
           ec.category() == boost::system::generic_category();
}

std::string_view kind_name(const boost::system::error_code& ec)
{
    const ErrorKindEntry* entry = find_error_kind(ec);
    // An OS code missing from its table still gets a kind, so the diagnostic keeps its shape.
    return entry != nullptr ? entry->kind : "Uncategorized";
}

}  // namespace

const ErrorKindEntry* find_error_kind(const boost::system::error_code& ec)
{
    // Stays empty for other categories, so the search finds nothing and the result is null.
    std::span<const ErrorKindEntry> table;
    if (ec.category() == boost::system::system_category()) {
        table = system_error_kinds();
    } else if (ec.category() == boost::system::generic_category()) {
        table = generic_error_kinds();
    }
    auto found = std::find_if(table.begin(), table.end(), [&ec](const ErrorKindEntry& e) { return e.code == ec.value(); });
    return found != table.end() ? &*found : nullptr;
}

std::string describe(const boost::system::error_code& ec)
{
    if (is_os_error(ec)) {
        return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    }
    return ec.message();
}

std::string diagnostic(const boost::system::error_code& ec)
{
    if (is_os_error(ec)) {
        // On Linux, EADDRINUSE gives code 98 and kind AddrInUse.
        return "Os { code: " + std::to_string(ec.value()) + ", kind: " +
               std::string(kind_name(ec)) + ", message: \"" + ec.message() + "\" }";
    }
    return "Custom { kind: Other, error: \"" + ec.message() + "\" }";
}

}  // namespace proxy
