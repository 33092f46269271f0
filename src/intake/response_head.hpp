#pragma once

// How a response goes on the wire: its version, persistence and framing decided by
// the HTTP/1.1 rules for a given exchange, and its head written out as bytes.

#include <cstdint>
#include <string>

#include "common/async.hpp"
#include "http/proxy_body.hpp"
#include "http/http_error.hpp"
#include "http/message.hpp"

namespace proxy {

struct ExchangeInfo {
    HttpVersion client_version = HttpVersion::Http11;
    bool keep_alive = true;
    bool head_request = false;
    bool connect_request = false;
    // The request asked for a protocol switch (an Upgrade field): a 101 hands the connection over.
    bool upgrade_request = false;
};

enum class BodyFraming { None, Length, Chunked, UntilClose };

struct ResponsePlan {
    ResponsePlan() = default;
    ResponsePlan(ResponsePlan&&) noexcept = default;
    ResponsePlan& operator=(ResponsePlan&&) noexcept = default;
    // The head's storage is kept for the thread's next answer.
    ~ResponsePlan();

    std::string head_bytes;
    BodyFraming framing = BodyFraming::None;
    std::uint64_t length = 0;
    bool keep_alive = true;
    bool switches = false;  // a 2xx answer to CONNECT, or a 101 that was asked for: the connection is handed over
};

// Fails with InformationalResponse for a 1xx other than 101, and with
// UnexpectedHeader for a head that response_fault finds fault with (both
// Content-Length and Transfer-Encoding, among others).
result<ResponsePlan> plan_response(ResponseHead head, const SizeHint& hint, const ExchangeInfo& exchange);

// The answer the connection makes itself: HTTP/1.1, the status, a zero Content-Length and the Date.
std::string automatic_response(unsigned status);

}  // namespace proxy
