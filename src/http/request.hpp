#pragma once

// A request as the server connection hands it to the service: the head, the
// record of received name forms, the CONNECT upgrade handle and the body stream.

#include "http/message.hpp"
#include "intake/header_case.hpp"
#include "intake/request_body.hpp"
#include "intake/upgrade.hpp"

namespace proxy {

struct Request {
    RequestHead head;
    NameForms name_forms;
    PendingUpgrade upgrade;  // empty unless the method is CONNECT
    RequestBody body;
};

}  // namespace proxy
