#pragma once

// An origin response's body as the server connection pulls it, frame by frame,
// straight from the upstream connection's buffer. It owns the upload of the
// request's rest, if one still runs. The connection goes back to the pool once
// both have ended cleanly and it may carry another exchange; a body dropped early
// gets one attempt to read its rest from what has arrived, else its connection ends.

#include <memory>

#include "common/recycled.hpp"
#include "http/proxy_body.hpp"
#include "upstream/response_parser.hpp"
#include "upstream/upload.hpp"
#include "upstream/upstream_connection.hpp"
#include "upstream/upstream_pool.hpp"

namespace proxy {

class UpstreamBody final : public BodySource, public Recycled<UpstreamBody> {
public:
    UpstreamBody(std::shared_ptr<UpstreamConnection> connection, std::unique_ptr<ResponseParser> parser,
                 bool reusable, std::shared_ptr<UpstreamPool> pool, std::shared_ptr<Upload> upload);
    ~UpstreamBody() override;

    asio::awaitable<BodyFrame> next_frame() override;
    std::optional<BodyFrame> ready_frame() override;
    bool is_end_stream() const override { return ended_; }
    SizeHint size_hint() const override { return hint_; }

private:
    // A frame from what is buffered; nullopt when the socket must be read.
    std::optional<BodyFrame> step();
    BodyFrame end();
    BodyFrame fail(error_code error);

    std::shared_ptr<UpstreamConnection> connection_;
    std::unique_ptr<ResponseParser> parser_;
    std::shared_ptr<UpstreamPool> pool_;
    std::shared_ptr<Upload> upload_;
    SizeHint hint_;
    bool reusable_;
    bool ended_ = false;
    bool grown_ = false;
};

}  // namespace proxy
