/*
 * Pins down the two renderings of an error code, describe() as plain text and diagnostic() as a
 * structured form, first over a table of system errors and then for one of the proxy's own.
 */
#include "common/error_text.hpp"

#include <cerrno>
#include <string>
#include <string_view>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "http/http_error.hpp"

namespace proxy {
namespace {

namespace asio = boost::asio;

// The codes and messages are the system's own (errno values on POSIX, Winsock codes
// on Windows); the kind is what the proxy makes of them.
struct OsErrorCase {
    std::string_view name;
    boost::system::error_code error;
    std::string_view kind;
};

// An error without a kind of its own must still be rendered: no_descriptors and the made-up 123456
// both fall back to "Uncategorized", while EACCES shows that generic_category counts as a system
// error too.
const OsErrorCase OS_ERROR_CASES[] = {
    {"address_in_use", asio::error::address_in_use, "AddrInUse"},
    {"connection_refused", asio::error::connection_refused, "ConnectionRefused"},
    {"connection_reset", asio::error::connection_reset, "ConnectionReset"},
    {"timed_out", asio::error::timed_out, "TimedOut"},
    {"no_descriptors", asio::error::no_descriptors, "Uncategorized"},
    {"generic_category", {EACCES, boost::system::generic_category()}, "PermissionDenied"},
    {"unknown_code", {123456, boost::system::system_category()}, "Uncategorized"},
};

TEST(ErrorText, DescribesAndDiagnosesOsErrors)
{
    for (const OsErrorCase& c : OS_ERROR_CASES) {
        SCOPED_TRACE(c.name);
        // Taken from the error, not written out, since it differs by platform: connection_refused
        // is 111 on Linux, so describe() must end in "(os error 111)".
        std::string code = std::to_string(c.error.value());
        EXPECT_EQ(describe(c.error), c.error.message() + " (os error " + code + ")");
        EXPECT_EQ(diagnostic(c.error),
                  "Os { code: " + code + ", kind: " + std::string(c.kind) + ", message: \"" + c.error.message() + "\" }");
    }
}

TEST(ErrorText, OursKeepTheirFixedText)
{
    auto error = make_error_code(HttpError::HeadTooLarge);
    // No "(os error N)" suffix here, and diagnostic() changes from the Os form to Custom.
    EXPECT_EQ(describe(error), "message head is too large");
    EXPECT_EQ(diagnostic(error), R"(Custom { kind: Other, error: "message head is too large" })");
}

}  // namespace
}  // namespace proxy
