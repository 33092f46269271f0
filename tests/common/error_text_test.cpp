#include "common/error_text.hpp"

#include <cerrno>
#include <string_view>

#include <gtest/gtest.h>

#include "http/http_error.hpp"

namespace proxy {
namespace {

struct ErrorTextCase {
    std::string_view name;
    boost::system::error_code error;
    std::string_view description;
    std::string_view diagnostic;
};

const ErrorTextCase ERROR_TEXT_CASES[] = {
    {"address_in_use", {EADDRINUSE, boost::system::system_category()}, "Address already in use (os error 98)",
     R"(Os { code: 98, kind: AddrInUse, message: "Address already in use" })"},
    {"no_descriptors", {EMFILE, boost::system::system_category()}, "Too many open files (os error 24)",
     R"(Os { code: 24, kind: Uncategorized, message: "Too many open files" })"},
    {"generic_category", {EACCES, boost::system::generic_category()}, "Permission denied (os error 13)",
     R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })"},
    // An error of ours keeps its fixed text, with no number.
    {"fixed_text", make_error_code(HttpError::HeadTooLarge), "message head is too large",
     R"(Custom { kind: Other, error: "message head is too large" })"},
};

TEST(ErrorText, DescribesAndDiagnoses)
{
    for (const ErrorTextCase& c : ERROR_TEXT_CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(c.error), c.description);
        EXPECT_EQ(diagnostic(c.error), c.diagnostic);
    }
}

}  // namespace
}  // namespace proxy
