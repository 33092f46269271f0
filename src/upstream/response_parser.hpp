#pragma once

// The parser of one origin response: Beast's HTTP/1 grammar, fed from the
// upstream connection's buffer, with the rules Beast leaves to us (bare LF line
// ends, a status line without a phrase, Content-Length beside Transfer-Encoding,
// the answers that must not be relayed). A body piece it reports points into that
// buffer.

#include <cstdint>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "common/recycled.hpp"
#include "http/message.hpp"

namespace proxy {

class ResponseParser : public boost::beast::http::basic_parser<false>, public Recycled<ResponseParser> {
public:
    // `head_request`: the response answers HEAD, so it has no body whatever it declares.
    explicit ResponseParser(bool head_request);

    // Parses a complete head (as found by find_head_end). False when it is malformed,
    // or when it is a final answer that the proxy must not relay: one that the server
    // connection could not write as it stands (response_fault), or whose body's
    // framing is in doubt. The fetch then fails before any of it reaches the client.
    bool parse_head(std::string_view head_bytes);

    ResponseHead head;
    // The head carried both Content-Length and Transfer-Encoding: the body is framed
    // by the coding, and the head keeps both so that it is refused downstream.
    bool conflicting_framing = false;

    // The body bytes of the last put(), if it carried any.
    std::string_view take_body_piece() { return std::exchange(body_piece_, {}); }

private:
    void on_request_impl(boost::beast::http::verb, boost::beast::string_view, boost::beast::string_view, int,
                         boost::system::error_code&) override
    {
    }
    void on_response_impl(int code, boost::beast::string_view reason, int version,
                          boost::system::error_code& ec) override;
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_text,
                       boost::beast::string_view value, boost::system::error_code& ec) override;
    void on_header_impl(boost::system::error_code&) override { header_complete_ = true; }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                   boost::system::error_code& ec) override;
    void on_finish_impl(boost::system::error_code&) override {}

    bool header_complete_ = false;
    bool phrase_missing_ = false;
    bool framing_folded_ = false;
    const char* head_end_ = nullptr;  // of the text being parsed, while parse_head runs
    std::string_view body_piece_;
};

}  // namespace proxy
