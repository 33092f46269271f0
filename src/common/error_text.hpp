#pragma once

// How errors read on the console. A log line shows the one-line description
// only; the exit line shows the diagnostic form, with kind and code.

#include <string>

#include <boost/system/error_code.hpp>

namespace proxy {

// An operating-system error reads "message (os error N)"; one of ours, its fixed text.
std::string describe(const boost::system::error_code& ec);

// For the exit line: Os { code: N, kind: Kind, message: "..." } for an operating-system
// error, Custom { kind: Other, error: "..." } for one with a fixed text.
std::string diagnostic(const boost::system::error_code& ec);

}  // namespace proxy
