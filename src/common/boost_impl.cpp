// The compiled code of Asio and Beast, built once for the whole program. On Windows
// Boost.URL is compiled here too; on Linux it comes from Debian's library.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
#ifdef _WIN32
#include <boost/url/src.hpp>
#endif
