/*
 * Turns the program's arguments into either Options or a finished message with an exit status;
 * printing and exiting are left to the caller. The table kOptions drives both the lookup of names
 * and the usage text, and parseCommandLine's switch stores the values. A new option therefore
 * needs a Flag, a row in the table and a case in the switch.
 */
#include "server/command_line.hpp"

#include <charconv>
#include <expected>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "server/version.hpp"

namespace junction::server {
namespace {

enum class Flag { accessLog, check, drain, help, listen, maxBodySize, maxIdle, maxIdlePerHost, version };

// An empty valueType does more than shape the usage text: it makes parseCommandLine refuse a
// value, where a non-empty one makes it demand one.
struct OptionSpec {
    Flag flag;
    std::string_view name;
    std::string_view alias;      // a second name, or empty
    std::string_view valueType;  // empty for a switch
    std::string_view usage;
};

// Every option, in the order the usage text lists them.
constexpr OptionSpec kOptions[] = {
    {Flag::accessLog, "access-log", "", "string",
     "write one JSON object per request to this file, appending (- for standard error)"},
    {Flag::check, "check", "", "", "check config.json as start-up would, bind nothing, and exit (0 when it is valid)"},
    {Flag::drain, "drain", "", "int", "seconds to let requests in flight finish after SIGTERM or SIGINT (default 30)"},
    {Flag::help, "h", "help", "", "print this list of options and exit"},
    {Flag::listen, "listen", "", "string", "override the first listener's address (single-listener mode)"},
    {Flag::maxBodySize, "max-body-size", "", "size",
     "the largest request body accepted, in bytes or with K, M or G (default 1G)"},
    {Flag::maxIdle, "max-idle", "", "int", "backend connections kept idle for reuse, in all (default 200)"},
    {Flag::maxIdlePerHost, "max-idle-per-host", "", "int",
     "backend connections kept idle for reuse, per backend (default 50)"},
    {Flag::version, "version", "", "", "print the version and exit"},
};

const OptionSpec* findOption(std::string_view name) {
    for (const auto& option : kOptions) {
        // Without the test for an empty alias, an empty name would match the first option that has
        // none.
        if (option.name == name || (!option.alias.empty() && option.alias == name)) return &option;
    }
    return nullptr;
}

// The help row gives "  -h, -help" and the drain row "  -drain int", each with its usage text
// indented on the next line.
std::string usage(const std::string& program) {
    std::string text = fmt::format("Usage of {}:\n", program);
    for (const auto& option : kOptions) {
        text += fmt::format("  -{}", option.name);
        if (!option.alias.empty()) text += fmt::format(", -{}", option.alias);
        if (!option.valueType.empty()) text += fmt::format(" {}", option.valueType);
        text += fmt::format("\n    \t{}\n", option.usage);
    }
    return text;
}

// A whole number, 0 or more, that fits a T; the reason when it is not one.
template <typename T>
std::expected<T, std::string> parseWholeNumber(std::string_view text) {
    T number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Tested first so that a number too large for T gets its own reason instead of "parse error".
    if (ec == std::errc::result_out_of_range) return std::unexpected("value out of range");
    // from_chars stops at the first character it cannot use, so "30s" parses as 30 and only the
    // comparison with the end refuses it.
    if (ec != std::errc() || end != text.data() + text.size()) return std::unexpected("parse error");
    if (number < 0) return std::unexpected("must not be negative");
    return number;
}

}  // namespace

std::optional<std::uint64_t> parseByteSize(std::string_view text) {
    int shift = 0;
    if (!text.empty()) {
        // Upper case only: in "64k" the letter stays in the text and fails the end check below.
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
    // A lone "K" is empty once its suffix is removed and is refused here, as is "-1", because
    // from_chars takes no minus sign for an unsigned type.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // Compares before shifting, since the shift would silently drop high bits. With G the limit is
    // 17179869183, so "17179869184G" is refused.
    if (number > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
    return number << shift;
}

std::variant<Options, CommandLineExit> parseCommandLine(const std::vector<std::string>& args) {
    const std::string program = args.empty() ? "junction" : args.front();
    auto fail = [&](std::string message) { return CommandLineExit{message + "\n" + usage(program), 2}; };

    Options options;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // A lone "-" counts as a non-option and ends the options. The length test also makes
        // arg[1] valid below.
        if (arg.size() < 2 || arg[0] != '-') break;
        if (arg == "--") break;
        std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", arg));

        std::optional<std::string_view> value;
        // Cut at the first "=", so a value may itself contain one. "-listen=" yields a value that
        // is present but empty, which is different from no value.
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const OptionSpec* option = findOption(name);
        if (!option) return fail(fmt::format("flag provided but not defined: -{}", name));
        if (option->valueType.empty()) {
            if (value) return fail(fmt::format("flag takes no value: -{}", name));
        } else if (!value) {
            if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
            // The next argument is taken whatever it looks like: "-access-log -" stores "-", and
            // "-drain -5" fails as a negative number, not as an unknown flag.
            value = args[++i];
        }
        // Dereferences value, so it may be called only for options that take one.
        auto invalidValue = [&](std::string_view reason) {
            return fmt::format("invalid value \"{}\" for flag -{}: {}", *value, name, reason);
        };

        switch (option->flag) {
        // Help and version return at once, so mistakes in later arguments go unreported while
        // earlier ones have already failed. For other options a repeat overwrites the earlier
        // value.
        case Flag::help: return CommandLineExit{usage(program), 0};
        case Flag::version: return CommandLineExit{fmt::format("junction {}\n", kVersion), 0, true};
        case Flag::listen: options.listen = std::string(*value); break;
        case Flag::accessLog: options.accessLog = std::string(*value); break;
        case Flag::check: options.check = true; break;
        case Flag::drain: {
            auto seconds = parseWholeNumber<std::chrono::seconds::rep>(*value);
            if (!seconds) return fail(invalidValue(seconds.error()));
            options.drain = std::chrono::seconds(*seconds);
            break;
        }
        case Flag::maxIdle:
        case Flag::maxIdlePerHost: {
            auto count = parseWholeNumber<int>(*value);
            if (!count) return fail(invalidValue(count.error()));
            (option->flag == Flag::maxIdle ? options.maxIdle : options.maxIdlePerHost) = *count;
            break;
        }
        case Flag::maxBodySize: {
            auto size = parseByteSize(*value);
            if (!size) {
                return fail(invalidValue("want bytes, or a number with K, M or G"));
            }
            options.maxBodySize = *size;
            break;
        }
        }
    }
    return options;
}

}  // namespace junction::server
