#pragma once

// A request as the server connection hands it to the service: the head, the
// record of received name forms, the CONNECT upgrade handle and the body stream.

#include "http/message.hpp"
#include "http/header_case.hpp"
#include "http/request_body.hpp"
#include "http/upgrade.hpp"

namespace proxy {

struct Request {
    RequestHead head;
    NameForms name_forms;
    PendingUpgrade upgrade;  // empty unless the method is CONNECT
    RequestBody body;
};

}  // namespace proxy
