#pragma once
// The access log's record of one request: a JSON object on one line.
#include <chrono>
#include <cstdint>
#include <string>

namespace junction::http {

struct Request;

struct Exchange {
    const Request& request;
    int status;                         // the final status; 0 when the response was abandoned first
    std::uint64_t bytesIn;              // the request as read: head, body and its framing
    std::uint64_t bytesOut;             // the response as written
    std::chrono::nanoseconds duration;  // from the whole head read until the response was written
};

// Appends, for example:
// {"time":"2027-01-02T20:23:07.123+01:00","client":"127.0.0.1:50312","method":"GET","path":"/v1/chat",
//  "route":":8080/v1","backend":"127.0.0.1:9001","status":200,"bytes_in":78,"bytes_out":152,
//  "duration_ms":0.412,"attempts":1}
// `at`, in local time, is when the exchange ended; the path is the target as
// the client sent it, without the query; route and backend are null when no
// route took the request or no backend was tried.
void appendAccessRecord(std::string& out, const Exchange& exchange, std::chrono::system_clock::time_point at);

// Logs the exchange to the access log, which must be open.
void logAccess(const Exchange& exchange);

}  // namespace junction::http
