#pragma once
// The command-line options: -access-log, -check, -drain, -listen,
// -max-body-size, -max-idle, -max-idle-per-host, -version and -h.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace junction::server {

struct Options {
    std::string listen;                                  // overrides the first listener's address when not empty
    std::uint64_t maxBodySize = std::uint64_t{1} << 30;  // the largest request body accepted, in bytes
    // How long a graceful stop lets requests in flight finish.
    std::chrono::seconds drain{30};
    // Backend connections kept idle for reuse, in all and per backend.
    int maxIdle = 200;
    int maxIdlePerHost = 50;
    std::string accessLog;  // where the access log goes ("-": standard error); none when empty
    bool check = false;     // check the configuration and exit instead of serving
};

// "1048576", "512K", "64M", "1G" (powers of 1024) as bytes; none when malformed.
std::optional<std::uint64_t> parseByteSize(std::string_view text);

// Either options to run with, or what to print and the exit status: the
// version on standard output with 0, usage on standard error with 0 for
// -h/-help, or a parser message and usage on standard error with 2.
struct CommandLineExit {
    std::string message;
    int status;
    bool toStandardOutput = false;
};

// Accepts -name value, -name=value, --name value and --name=value for options
// with a value, and -name or --name for switches; -drain takes a whole number
// of seconds, 0 or more. Arguments after the options (from the first
// non-option or "--" on) are ignored.
std::variant<Options, CommandLineExit> parseCommandLine(const std::vector<std::string>& args);

}  // namespace junction::server
