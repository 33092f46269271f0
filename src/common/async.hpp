#pragma once

// The vocabulary every asynchronous file shares: Asio names, failures as values.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

template <class T, class E = error_code>
using result = boost::system::result<T, E>;

using executor = asio::any_io_executor;
using strand = asio::strand<asio::any_io_executor>;

// Every operation completes with its error code as a value, never as an exception.
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

}  // namespace proxy
