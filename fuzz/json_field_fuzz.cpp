// The JSON field lookup of body routes against a reference: the same
// document parsed whole into a value tree by Boost.JSON, then walked along
// the member path. The input is a dotted member path, a line feed and the
// document.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "routing/json_field.hpp"

namespace {

namespace json = boost::json;

std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> segments;
    if (path.empty()) return segments;
    for (std::size_t start = 0;;) {
        auto dot = path.find('.', start);
        segments.emplace_back(path.substr(start, dot - start));
        if (dot == std::string_view::npos) return segments;
        start = dot + 1;
    }
}

// Whether a number in the JSON text `document` is beyond the range of a
// double, read from the text itself: the value tree keeps only the last of
// repeated members, but the lookup refuses such a number anywhere.
bool numberOutOfRange(std::string_view document) {
    bool inString = false;
    for (std::size_t i = 0; i < document.size(); ++i) {
        char c = document[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            auto end = document.find_first_not_of("+-.eE0123456789", i);
            std::string number(document.substr(i, end - i));
            if (std::isinf(std::strtod(number.c_str(), nullptr))) return true;
            i = end == std::string_view::npos ? document.size() : end - 1;
        }
    }
    return false;
}

[[noreturn]] void fail(const char* what, std::string_view document, const std::optional<std::string>& found) {
    std::fprintf(stderr, "%s\ndocument: %.*s\nlookup: %s\n", what, static_cast<int>(document.size()), document.data(),
                 found ? found->c_str() : "(nothing)");
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto newline = input.find('\n');
    if (newline == std::string_view::npos) return 0;
    auto field = splitPath(input.substr(0, newline));
    auto document = input.substr(newline + 1);

    auto found = junction::routing::lookupJSONField(document, field);

    json::parse_options options;
    options.max_depth = 1000;
    options.allow_invalid_utf8 = true;
    json::error_code ec;
    json::value root = json::parse(document, ec, {}, options);
    if (ec) {
        if (found) fail("found a value in a document that does not parse", document, found);
        return 0;
    }
    // Out-of-range numbers are refused by the lookup but read as infinity by
    // the reference: nothing to compare.
    if (numberOutOfRange(document)) {
        if (found) fail("found a value in a document with a number out of range", document, found);
        return 0;
    }

    const json::value* value = &root;
    for (const auto& segment : field) {
        const json::object* object = value->if_object();
        value = object ? object->if_contains(segment) : nullptr;
        if (!value) break;
    }
    if (!value || value->is_object() || value->is_array()) {
        if (found) fail("found a value where there is none or a container", document, found);
        return 0;
    }
    if (!found) fail("found nothing where there is a value", document, found);
    if (value->is_string()) {
        if (*found != std::string_view(value->get_string())) fail("found another string", document, found);
    } else if (value->is_bool()) {
        if (*found != (value->get_bool() ? "true" : "false")) fail("found another boolean", document, found);
    } else if (value->is_null()) {
        if (!found->empty()) fail("found text for null", document, found);
    } else {
        // The reference may read a decimal a unit in the last place off.
        double number = 0;
        auto [end, error] = std::from_chars(found->data(), found->data() + found->size(), number);
        double expected = value->to_number<double>();
        if (error != std::errc() || end != found->data() + found->size() ||
            std::abs(number - expected) > 4 * std::abs(std::nextafter(expected, 0.0) - expected))
            fail("found another number", document, found);
    }
    return 0;
}
