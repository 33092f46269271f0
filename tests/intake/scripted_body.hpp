#pragma once

// Response bodies for the intake tests: data frames from a list, then the end or a
// failure in its place, with an exact size hint or none. Nothing is ready without
// waiting, as with an origin's body, so heads go out before the first frame.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/proxy_body.hpp"
#include "http/response.hpp"

namespace proxy::testing {

struct BodyScript {
    std::vector<std::string> frames;
    bool fails = false;                  // a failure in place of the end
    std::optional<std::uint64_t> exact;  // the declared size, none when unknown
};

class ScriptedBody final : public BodySource {
public:
    explicit ScriptedBody(BodyScript script) : script_(std::move(script)) {}

    asio::awaitable<BodyFrame> next_frame() override
    {
        if (next_ < script_.frames.size()) {
            const std::string& frame = script_.frames[next_++];
            taken_ += frame.size();
            co_return BodyFrame::bytes(asio::buffer(frame));
        }
        if (script_.fails) {
            co_return BodyFrame::failed(asio::error::connection_reset);
        }
        co_return BodyFrame::end();
    }

    bool is_end_stream() const override { return next_ == script_.frames.size() && !script_.fails; }

    SizeHint size_hint() const override
    {
        if (!script_.exact) {
            return {};
        }
        std::uint64_t left = *script_.exact > taken_ ? *script_.exact - taken_ : 0;
        return {left, left};
    }

private:
    BodyScript script_;
    std::size_t next_ = 0;
    std::uint64_t taken_ = 0;
};

inline ProxyBody scripted_body(BodyScript script)
{
    return ProxyBody::upstream(std::make_unique<ScriptedBody>(std::move(script)));
}

// A response whose body is the text, with its exact size.
inline Response text_response(unsigned status, std::string text)
{
    BodyScript script;
    script.exact = text.size();
    script.frames.push_back(std::move(text));
    return proxy_response(status, scripted_body(std::move(script)));
}

}  // namespace proxy::testing
