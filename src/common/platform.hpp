#pragma once

// What differs between POSIX and Windows.

namespace proxy {

// Whether an open socket can be handed to another event loop. Windows before 8.1,
// and Wine, refuse to release a socket from its completion port.
#ifdef _WIN32
inline constexpr bool SOCKETS_MOVE_BETWEEN_LOOPS = false;
#else
inline constexpr bool SOCKETS_MOVE_BETWEEN_LOOPS = true;
#endif

}  // namespace proxy
