#pragma once
// The one command-line option, -listen.
#include <variant>
#include <string>
#include <vector>

namespace junction::server {

struct Options {
    std::string listen;  // overrides the first listener's address when not empty
};

// Either options to run with, or what to print (usage, and a parser message)
// with the exit status: 0 for -h/-help, 2 for a bad command line.
struct CommandLineExit {
    std::string message;
    int status;
};

// Accepts -listen v, -listen=v, --listen v and --listen=v; arguments after
// the options (from the first non-option or "--" on) are ignored.
std::variant<Options, CommandLineExit> parseCommandLine(const std::vector<std::string>& args);

}  // namespace junction::server
