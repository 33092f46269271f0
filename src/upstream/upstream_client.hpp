#pragma once

// The handle on the one shared upstream client. Copies are cheap and share one
// state; the state lives as long as any handle does.

#include <memory>

namespace proxy {

class UpstreamClient {
public:
    UpstreamClient();

    // How many handles share the state; for tests of ownership.
    long use_count() const { return state_.use_count(); }

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace proxy
