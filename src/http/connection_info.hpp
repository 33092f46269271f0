#pragma once

// The two ends of an upstream connection, read from its socket once it is
// connected, and carried with every response received over it.

#include "common/async.hpp"

namespace proxy {

struct ConnectionInfo {
    tcp::endpoint remote;
    tcp::endpoint local;
};

}  // namespace proxy
