// For systems without splice(2): no pipe can be made, so every direction takes the
// user-space path.

#include "tunnel/relay_pipe.hpp"

#include <cerrno>

#include <boost/system/errc.hpp>

namespace proxy {
namespace {

int system_make_pipe(int*)
{
    errno = ENOSYS;
    return -1;
}

std::ptrdiff_t system_splice(int, int, std::size_t)
{
    errno = ENOSYS;
    return -1;
}

}  // namespace

const SpliceCalls SYSTEM_SPLICE_CALLS{system_make_pipe, system_splice};

bool sigpipe_is_harmless()
{
    return false;
}

result<RelayPipe> RelayPipe::make(const SpliceCalls& calls)
{
    int ends[2] = {-1, -1};
    if (calls.make_pipe(ends) != 0) {
        return error_code(errno, boost::system::system_category());
    }
    return RelayPipe(ends[0], ends[1], 0);
}

RelayPipe::~RelayPipe() = default;

void RelayPipe::close_write_end()
{
    write_end_ = -1;
}

std::size_t RelayPipe::read(asio::mutable_buffer, error_code& ec)
{
    ec = make_error_code(boost::system::errc::function_not_supported);
    return 0;
}

}  // namespace proxy
