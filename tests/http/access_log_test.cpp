#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "http/access_log.hpp"
#include "http/request.hpp"

namespace junction::http {
namespace {

using namespace std::chrono_literals;

TEST(AccessRecordTest, OneJsonObjectWithNullsForWhatDidNotHappen) {
    // An hour and a half east of UTC, without the time zone database.
    ::setenv("TZ", "JST-1:30", 1);
    ::tzset();
    const auto at = std::chrono::sys_days{std::chrono::year{2027} / 1 / 2} + 19h + 53min + 7s + 45ms;

    Request proxied;
    proxied.remoteAddr = "127.0.0.1:50312";
    proxied.method = "GET";
    proxied.target = "/v1/chat?token=secret";
    proxied.forwarding = {":8080/v1", "127.0.0.1:9001", 2};
    Request unrouted;
    unrouted.remoteAddr = "[::1]:4000";
    unrouted.method = "POST";
    unrouted.target = "/we\"ird\x01";

    struct Case {
        Exchange exchange;
        std::string_view record;
    };
    for (
        const auto& c : std::vector<Case>{
            {{proxied, 200, 78, 152, 412'600ns},
             R"({"time":"2027-01-02T21:23:07.045+01:30","client":"127.0.0.1:50312","method":"GET","path":"/v1/chat",)"
             R"("route":":8080/v1","backend":"127.0.0.1:9001","status":200,"bytes_in":78,"bytes_out":152,)"
             R"("duration_ms":0.412,"attempts":2})"},
            {{unrouted, 404, 60, 0, 2'345'678us},
             R"({"time":"2027-01-02T21:23:07.045+01:30","client":"[::1]:4000","method":"POST","path":"/we\"ird\u0001",)"
             R"("route":null,"backend":null,"status":404,"bytes_in":60,"bytes_out":0,)"
             R"("duration_ms":2345.678,"attempts":0})"},
        }) {
        std::string record;
        appendAccessRecord(record, c.exchange, at);
        EXPECT_EQ(record, c.record);
    }
}

}  // namespace
}  // namespace junction::http
