#pragma once

#include <string_view>

namespace proxy {

// The current time in IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT"). Each
// thread formats it at most once per second; the view lasts until that thread's
// next call.
std::string_view http_date_now();

}  // namespace proxy
