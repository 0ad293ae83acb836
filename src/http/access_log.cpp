/*
 * Turns a finished exchange into one JSON object and passes it to the access log. The record is
 * built in a per-thread string, which is first grown to an upper bound of the record's size, then
 * filled through a raw pointer and cut to the length written. The small writers take the output
 * position and return the one after their text, so calls nest. None of them checks for room, so a
 * field added to the record must also be counted in that bound.
 */
#include "http/access_log.hpp"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string_view>

#include <fmt/format.h>

#include "http/request.hpp"
#include "log/json_text.hpp"
#include "log/logger.hpp"

namespace junction::http {
namespace {

// "2027-01-02T20:23:07" and "+01:00" of the local time, formatted again only
// when the second changes: localtime_r is dearer than the rest of a record.
struct LocalSecond {
    // Matches no current time, so the first call of set() formats both texts.
    std::time_t second = -1;
    char dateTime[20];
    char offset[7];

    void set(std::time_t now) {
        if (now == second) return;
        std::tm tm{};
        localtime_r(&now, &tm);
        std::strftime(dateTime, sizeof dateTime, "%Y-%m-%dT%H:%M:%S", &tm);
        // tm_gmtoff counts seconds east of UTC. The sign is split off before dividing into hours
        // and minutes: -12600 gives -210, then 210, written as "-03:30".
        long minutes = tm.tm_gmtoff / 60;
        long east = minutes < 0 ? -minutes : minutes;
        // No terminating null is written here, so readers take the first six characters by length.
        fmt::format_to_n(offset, sizeof offset, "{}{:02}:{:02}", minutes < 0 ? '-' : '+', east / 60, east % 60);
        second = now;
    }
};

char* write(char* out, std::string_view text) { return std::copy(text.begin(), text.end(), out); }

char* writeStringOrNull(char* out, std::string_view text) {
    return text.empty() ? write(out, "null") : writeJsonString(out, text);
}

char* writeNumber(char* out, std::uint64_t number) {
    fmt::format_int digits(number);
    for (const char* digit = digits.data(); digit != digits.data() + digits.size(); ++digit) *out++ = *digit;
    return out;
}

// The point and the three digits of a thousandth.
char* writeThousandths(char* out, std::uint64_t thousandths) {
    *out++ = '.';
    *out++ = static_cast<char>('0' + thousandths / 100 % 10);
    *out++ = static_cast<char>('0' + thousandths / 10 % 10);
    *out++ = static_cast<char>('0' + thousandths % 10);
    return out;
}

// The record's own text and its numbers (20 digits at most each).
constexpr std::size_t fixedRoom = 256;

}  // namespace

// Written at a pointer into room made once: appending piece by piece to the
// string, each piece checking for room, cost twice as much per request.
void appendAccessRecord(std::string& out, const Exchange& exchange, std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    thread_local LocalSecond local;
    local.set(system_clock::to_time_t(at));
    const Request& r = exchange.request;
    // Without a '?' find() returns npos, and substr() then keeps the whole target.
    const std::string_view path = std::string_view(r.target).substr(0, r.target.find('?'));
    const auto milliseconds =
        static_cast<std::uint64_t>(duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
    const auto micros = static_cast<std::uint64_t>(duration_cast<microseconds>(exchange.duration).count());
    const std::size_t room = fixedRoom + maxJsonStringSize(r.remoteAddr.size()) + maxJsonStringSize(r.method.size()) +
                             maxJsonStringSize(path.size()) + maxJsonStringSize(r.forwarding.route.size()) +
                             maxJsonStringSize(r.forwarding.backend.size());
    const std::size_t start = out.size();
    // The lambda's result becomes the string's new size. It is measured from data, not from data +
    // start, so text already in the string stays in front of the record.
    out.resize_and_overwrite(start + room, [&](char* data, std::size_t) {
        char* p = write(data + start, R"({"time":")");
        p = write(p, {local.dateTime, sizeof local.dateTime - 1});
        p = writeThousandths(p, milliseconds);
        p = write(p, {local.offset, sizeof local.offset - 1});
        p = writeJsonString(write(p, R"(","client":)"), r.remoteAddr);
        p = writeJsonString(write(p, R"(,"method":)"), r.method);
        p = writeJsonString(write(p, R"(,"path":)"), path);
        p = writeStringOrNull(write(p, R"(,"route":)"), r.forwarding.route);
        p = writeStringOrNull(write(p, R"(,"backend":)"), r.forwarding.backend);
        // A negative status becomes 0, as the cast would turn it into a huge number.
        p = writeNumber(write(p, R"(,"status":)"), static_cast<std::uint64_t>(std::max(exchange.status, 0)));
        p = writeNumber(write(p, R"(,"bytes_in":)"), exchange.bytesIn);
        p = writeNumber(write(p, R"(,"bytes_out":)"), exchange.bytesOut);
        // Whole milliseconds first, then the last three digits of the microseconds: 12045 gives
        // "12" and ".045".
        p = writeThousandths(writeNumber(write(p, R"(,"duration_ms":)"), micros / 1000), micros);
        p = writeNumber(write(p, R"(,"attempts":)"), r.forwarding.attempts);
        return write(p, "}") - data;
    });
}

void logAccess(const Exchange& exchange) {
    // clear() leaves the capacity in place, so later records on this thread seldom allocate.
    thread_local std::string record;
    record.clear();
    appendAccessRecord(record, exchange, std::chrono::system_clock::now());
    log::accessLine(record);
}

}  // namespace junction::http
