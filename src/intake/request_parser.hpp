#pragma once

// The parser of one request: Beast's HTTP/1 grammar, plus the limits and framing
// rules Beast leaves to us. Fed from the connection's own buffer; a body piece it
// reports points into that buffer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "common/recycled.hpp"
#include "http/http_error.hpp"
#include "http/message.hpp"
#include "http/head_framing.hpp"
#include "http/header_case.hpp"

namespace proxy {

// Maps a parse failure, Beast's or ours, to the connection's description.
HttpError parse_error(const boost::system::error_code& ec);

class RequestParser : public boost::beast::http::basic_parser<true>, public Recycled<RequestParser> {
public:
    RequestParser();

    RequestHead head;
    NameForms name_forms;
    // The head carried Content-Length beside Transfer-Encoding; the length was dropped.
    bool length_beside_coding = false;

    // The body bytes of the last put(), if it carried any.
    std::string_view take_body_piece();

private:
    void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_text,
                         boost::beast::string_view target,
                         int version, boost::system::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_text,
                       boost::beast::string_view value,
                       boost::system::error_code& ec) override;
    void on_header_impl(boost::system::error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                              boost::system::error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                   boost::system::error_code& ec) override;
    void on_finish_impl(boost::system::error_code&) override {}

    bool header_complete_ = false;
    std::string_view body_piece_;
};

}  // namespace proxy
