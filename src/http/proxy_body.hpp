#pragma once

// The body of every response the handler returns: nothing, a static text, or an
// origin's body as the upstream client delivers it. A data frame's bytes stay
// valid until the next poll, so no frame is copied or allocated on the way.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/async.hpp"

namespace proxy {

struct SizeHint {
    std::uint64_t lower = 0;
    std::optional<std::uint64_t> exact;
};

struct BodyFrame {
    enum class Kind { Data, End, Failed };
    Kind kind = Kind::End;
    asio::const_buffer data;
    error_code error;

    static BodyFrame end() { return {}; }
    static BodyFrame bytes(asio::const_buffer data) { return {Kind::Data, data, {}}; }
    static BodyFrame failed(error_code error) { return {Kind::Failed, {}, error}; }
};

// A streamed body from elsewhere, such as an origin connection.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual asio::awaitable<BodyFrame> next_frame() = 0;
    // A frame that is ready without waiting, if any.
    virtual std::optional<BodyFrame> ready_frame() { return std::nullopt; }
    virtual bool is_end_stream() const = 0;
    virtual SizeHint size_hint() const = 0;
};

class ProxyBody {
public:
    static ProxyBody empty();
    // The text must outlive the body: a constant of the program.
    static ProxyBody text(std::string_view static_text);
    static ProxyBody upstream(std::unique_ptr<BodySource> source);

    asio::awaitable<BodyFrame> next_frame();
    std::optional<BodyFrame> ready_frame();
    bool is_end_stream() const;
    SizeHint size_hint() const;

private:
    std::string_view text_;
    bool text_taken_ = true;
    std::unique_ptr<BodySource> source_;
};

}  // namespace proxy
