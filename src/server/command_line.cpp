#include "server/command_line.hpp"

#include <optional>

#include <fmt/format.h>

namespace junction::server {
namespace {

std::string usage(const std::string& program) {
    return fmt::format(
        "Usage of {}:\n"
        "  -listen string\n"
        "    \toverride the first listener's address (single-listener mode)\n",
        program);
}

}  // namespace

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
        if (name != "listen") return fail(fmt::format("flag provided but not defined: -{}", name));
        if (!value) {
            if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
            value = args[++i];
        }
        options.listen = std::string(*value);
    }
    return options;
}

}  // namespace junction::server
