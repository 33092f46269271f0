#pragma once

#include <string_view>

namespace proxy {

// The registered reason phrase of a status code, or "<none>" for a code without one.
std::string_view standard_reason(unsigned status);

}  // namespace proxy
