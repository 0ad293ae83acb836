#include "http/request.hpp"

namespace junction::http {

void Request::reset() {
    method.clear();
    target.clear();
    path.clear();
    rawPath.clear();
    rawQuery.clear();
    version = 11;
    headers.clear();
    host.clear();
    remoteAddr.clear();
    body.reset();
    forwarding.route.clear();
    forwarding.backend.clear();
    forwarding.attempts = 0;
    clientGone = nullptr;
}

}  // namespace junction::http
