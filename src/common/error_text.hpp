#pragma once

// How errors read on the console. A log line shows the one-line description
// only; the exit line shows the diagnostic form, with kind and code.

#include <string>

#include <boost/system/error_code.hpp>

#include "common/platform.hpp"

namespace proxy {

// An operating-system error reads "message (os error N)"; one of ours, its fixed text.
std::string describe(const boost::system::error_code& ec);

// For the exit line: Os { code: N, kind: Kind, message: "..." } for an operating-system
// error, Custom { kind: Other, error: "..." } for one with a fixed text.
std::string diagnostic(const boost::system::error_code& ec);

// The platform's entry for an OS error, looked up in its category's table; null
// for any other error.
const ErrorKindEntry* find_error_kind(const boost::system::error_code& ec);

}  // namespace proxy
