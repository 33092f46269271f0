#pragma once

// A socket read that tells the event loop when it drained the socket.
//
// Asio reads speculatively: every read first asks the socket, and only a read that
// finds nothing waits for readiness. After a read that took all the socket held, the
// next read's call can only find nothing, unless bytes came since, and those raise a
// readiness event of their own. A read into `until_drained(socket, buffer)` learns
// from the kernel whether anything is left (bytes or an end of stream, the hint that
// allow_read_hints() asks for) and, when nothing is, marks the socket the way Asio
// marks an end of stream: the next read waits for that event without a call of its
// own. The mark is set inside the read itself, before the event loop can take in
// another event, so no readiness is lost between the two. A reset reported with the
// bytes is left to the next read, as without the hint.

#include <cstddef>

#include <boost/asio/buffer.hpp>

#include "common/async.hpp"

namespace proxy {

// A one-buffer sequence of its own type, so that Asio's read operation for it can be
// told apart; `readiness` is where the socket's event loop keeps its last report.
class DrainedRead {
public:
    DrainedRead(asio::mutable_buffer buffer, const unsigned int* readiness) : buffer_(buffer), readiness_(readiness)
    {
    }
    const asio::mutable_buffer* begin() const { return &buffer_; }
    const asio::mutable_buffer* end() const { return &buffer_ + 1; }
    asio::mutable_buffer buffer() const { return buffer_; }
    const unsigned int* readiness() const { return readiness_; }

private:
    asio::mutable_buffer buffer_;
    const unsigned int* readiness_;
};

// Where the socket cannot tell, or the caller is not on the socket's own event loop,
// the read is a plain one.
DrainedRead until_drained(tcp::socket& socket, asio::mutable_buffer buffer);

// One non-blocking receive: false when nothing was there; otherwise `n` bytes or the
// failure in `ec`, and `drained` when the socket holds nothing more (or has ended).
bool receive_drained(int fd, const DrainedRead& read, int flags, error_code& ec, std::size_t& n, bool& drained);

}  // namespace proxy

#if defined(__linux__)
#include <boost/asio/detail/reactive_socket_recv_op.hpp>

namespace boost::asio::detail {

// Asio's own read operation, but a read that leaves the socket empty ends the
// speculation until the next readiness event, as an end of stream does.
template <>
class reactive_socket_recv_op_base<proxy::DrainedRead> : public reactor_op {
public:
    reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                                 socket_ops::state_type, const proxy::DrainedRead& buffers,
                                 socket_base::message_flags flags, func_type complete_func)
        : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
          socket_(socket),
          read_(buffers),
          flags_(flags)
    {
    }

    static status do_perform(reactor_op* base)
    {
        auto* o = static_cast<reactive_socket_recv_op_base*>(base);
        bool drained = false;
        if (!proxy::receive_drained(o->socket_, o->read_, o->flags_, o->ec_, o->bytes_transferred_, drained)) {
            return not_done;
        }
        return drained ? done_and_exhausted : done;
    }

private:
    socket_type socket_;
    proxy::DrainedRead read_;
    socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
#endif
