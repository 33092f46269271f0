#pragma once

// Where a message head ends and how a parser must see it: the framing rules of
// RFC 9112 that requests and responses share, before Beast's parser is given the
// bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace proxy {

// Where a head ends: the length up to and including its empty line, counted from the
// start of the text, once the text holds it. A bare LF ends lines too, so that such
// a head fails at once instead of waiting for the size limit. `scanned` carries the
// search across calls, so a head arriving in pieces is scanned once.
std::optional<std::size_t> find_head_end(std::string_view text, std::size_t& scanned);

// The head as a parser must see it, when it differs from the received bytes: bare
// LF line ends become CRLF (RFC 9112 §2.2 lets a recipient accept them), and with
// both Transfer-Encoding and Content-Length the Content-Length fields are dropped,
// since the transfer coding frames the body (RFC 9112 §6.3). nullopt: parse as is.
std::optional<std::string> rewritten_head(std::string_view head);

// The first Content-Length value of a head that also carries Transfer-Encoding:
// the field that rewritten_head drops.
std::optional<std::string> conflicting_length(std::string_view head);

}  // namespace proxy
