#include "server/command_line.hpp"

#include <charconv>
#include <expected>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace junction::server {
namespace {

std::string usage(const std::string& program) {
    return fmt::format(
        "Usage of {}:\n"
        "  -drain int\n"
        "    \tseconds to let requests in flight finish after SIGTERM or SIGINT (default 30)\n"
        "  -listen string\n"
        "    \toverride the first listener's address (single-listener mode)\n"
        "  -max-body-size size\n"
        "    \tthe largest request body accepted, in bytes or with K, M or G (default 1G)\n",
        program);
}

// A whole number of seconds, 0 or more; the reason when it is not one.
std::expected<std::chrono::seconds, std::string> parseSeconds(std::string_view text) {
    std::chrono::seconds::rep seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec == std::errc::result_out_of_range) return std::unexpected("value out of range");
    if (ec != std::errc() || end != text.data() + text.size()) return std::unexpected("parse error");
    if (seconds < 0) return std::unexpected("must not be negative");
    return std::chrono::seconds(seconds);
}

}  // namespace

std::optional<std::uint64_t> parseByteSize(std::string_view text) {
    int shift = 0;
    if (!text.empty()) {
        switch (text.back()) {
        case 'K': shift = 10; break;
        case 'M': shift = 20; break;
        case 'G': shift = 30; break;
        default: break;
        }
        if (shift != 0) text.remove_suffix(1);
    }
    std::uint64_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (number > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
    return number << shift;
}

std::variant<Options, CommandLineExit> parseCommandLine(const std::vector<std::string>& args) {
    const std::string program = args.empty() ? "junction" : args.front();
    auto fail = [&](std::string message) {
        return CommandLineExit{message + "\n" + usage(program), 2};
    };

    Options options;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        if (arg == "--") break;
        std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", arg));

        std::optional<std::string_view> value;
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "h" || name == "help") return CommandLineExit{usage(program), 0};
        if (name != "listen" && name != "max-body-size" && name != "drain")
            return fail(fmt::format("flag provided but not defined: -{}", name));
        if (!value) {
            if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
            value = args[++i];
        }
        if (name == "listen") {
            options.listen = std::string(*value);
        } else if (name == "drain") {
            auto seconds = parseSeconds(*value);
            if (!seconds) return fail(fmt::format("invalid value \"{}\" for flag -{}: {}", *value, name, seconds.error()));
            options.drain = *seconds;
        } else if (auto size = parseByteSize(*value)) {
            options.maxBodySize = *size;
        } else {
            return fail(fmt::format("invalid value \"{}\" for flag -{}: want bytes, or a number with K, M or G", *value, name));
        }
    }
    return options;
}

}  // namespace junction::server
