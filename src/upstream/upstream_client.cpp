#include "upstream/upstream_client.hpp"

namespace proxy {

struct UpstreamClient::State {};

UpstreamClient::UpstreamClient() : state_(std::make_shared<State>()) {}

}  // namespace proxy
