#pragma once

// The framing fields of a parsed head, Content-Length and Transfer-Encoding, read
// alike by both sides; and which response heads can go on the wire as they stand.
// The server connection refuses any other head, and the upstream client fails the
// fetch that brings one, so that an origin's answer is written whole or not at all.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace proxy {

// The codings of every Transfer-Encoding field, in order, empty list elements left
// out (RFC 9110 §5.6.1); nullopt unless each element is a bare token. Transfer
// parameters are refused: Beast's own reading of the field does not take them, and
// no coding the proxy passes on has any.
std::optional<std::vector<std::string_view>> transfer_codings(const HeaderMap& headers);

// A Content-Length value as a number: decimal digits only, no list.
std::optional<std::uint64_t> content_length_value(std::string_view value);

enum class ResponseFault {
    None,
    // Both Content-Length and Transfer-Encoding: never written, whatever else holds.
    LengthBesideCoding,
    // A status that is not three digits from 100 to 999.
    Status,
    // More than one Content-Length field, or one that is not a single decimal.
    Length,
    // A Transfer-Encoding without codings, with an element that is no token, or with
    // chunked anywhere but once at the very end: the coding written out, which ends
    // in chunked, would not say how the body was read.
    Coding,
};

ResponseFault response_fault(const ResponseHead& head);

}  // namespace proxy
