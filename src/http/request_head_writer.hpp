#pragma once

// A request head as it goes to an origin: the request line with the given target,
// then the fields grouped under the first occurrence of each name, each name in the
// letter case the client used (lower case when none was recorded), in the order
// received. A field with an empty value is written as the name and a colon.

#include <string>
#include <string_view>

#include "http/header_case.hpp"
#include "http/message.hpp"

namespace proxy {

// Replaces `out` with the head, ending in its empty line; `out` keeps its storage.
void write_request_head(std::string& out, const RequestHead& head, const NameForms& name_forms,
                        std::string_view target);

}  // namespace proxy
