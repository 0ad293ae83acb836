#include "routing/json_field.hpp"

#include <charconv>
#include <cmath>

#include <boost/json/basic_parser_impl.hpp>

namespace junction::routing {
namespace {

namespace json = boost::json;

// Documents nested deeper than this do not decode: the parser recurses once
// per level on the worker's stack.
constexpr std::size_t maxNesting = 1000;

// Parse events for one document, following only the member path asked for.
// Nothing is stored but the text of the value found, so a body is decoded
// without being copied. Every occurrence of a value on the path replaces what
// an earlier one gave, which makes the last repeated member name count.
class FieldFinder {
public:
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_key_size = -1;
    static constexpr std::size_t max_string_size = -1;

    explicit FieldFinder(std::span<const std::string> field) : field_(field) {}

    std::optional<std::string> found;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code&) {
        bool onPath = valueOnPath();
        if (onPath) found.reset();
        ++depth_;
        if (onPath && depth_ <= field_.size()) {
            pathDepth_ = depth_;
            keyOnPath_ = false;
        }
        return true;
    }
    bool on_object_end(std::size_t, json::error_code&) { return closeContainer(); }
    bool on_array_begin(json::error_code&) {
        if (valueOnPath()) found.reset();
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, json::error_code&) { return closeContainer(); }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (readingPathKey()) text_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        if (!readingPathKey()) return true;
        const std::string& segment = field_[depth_ - 1];
        if (text_.empty()) {
            keyOnPath_ = std::string_view(s.data(), s.size()) == segment;
        } else {
            text_.append(s.data(), s.size());
            keyOnPath_ = text_ == segment;
            text_.clear();
        }
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        if (valueIsTarget()) text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        if (valueIsTarget()) text_.append(s.data(), s.size());
        scalar(text_);
        text_.clear();
        return true;
    }

    bool on_number_part(json::string_view s, json::error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t, json::string_view s, json::error_code& ec) { return integer(s, ec); }
    bool on_uint64(std::uint64_t, json::string_view s, json::error_code& ec) { return integer(s, ec); }
    bool on_double(double, json::string_view s, json::error_code& ec) {
        number_.append(s.data(), s.size());
        return number(ec);
    }

    bool on_bool(bool b, json::error_code&) {
        scalar(b ? "true" : "false");
        return true;
    }
    bool on_null(json::error_code&) {
        scalar("");
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    // Where the parser is: depth_ containers are open, and the outer
    // pathDepth_ of them are the objects reached by following field_.
    std::span<const std::string> field_;
    std::size_t depth_ = 0;
    std::size_t pathDepth_ = 0;
    bool keyOnPath_ = false;  // the member being read in the innermost path object is the next segment
    std::string text_;        // a key or string arriving in parts
    std::string number_;      // the text of the number being read

    // The value starting now lies on the path: the root, or the member of a
    // path object named by the next segment.
    bool valueOnPath() const { return depth_ == 0 || (depth_ == pathDepth_ && keyOnPath_); }
    bool valueIsTarget() const { return valueOnPath() && depth_ == field_.size(); }
    bool readingPathKey() const { return depth_ > 0 && depth_ == pathDepth_; }

    bool closeContainer() {
        --depth_;
        pathDepth_ = std::min(pathDepth_, depth_);
        keyOnPath_ = false;
        return true;
    }

    void scalar(std::string_view text) {
        if (!valueOnPath()) return;
        found.reset();
        if (depth_ == field_.size()) found.emplace(text);
    }

    // Integers always fit a double, so only the one on the path needs its text.
    bool integer(json::string_view s, json::error_code& ec) {
        if (!valueIsTarget()) {
            number_.clear();
            if (valueOnPath()) found.reset();
            return true;
        }
        number_.append(s.data(), s.size());
        return number(ec);
    }

    // Reads number_ as a double, exactly rounded (the parser's own reading
    // may be off by a unit in the last place), and refuses a magnitude too
    // large for a double.
    bool number(json::error_code& ec) {
        double value = 0;
        auto [end, error] = std::from_chars(number_.data(), number_.data() + number_.size(), value);
        if (error == std::errc::result_out_of_range) {
            if (isOverflow(number_)) {
                ec = json::error::exponent_overflow;
                return false;
            }
            value = number_.starts_with('-') ? -0.0 : 0.0;
        }
        if (valueOnPath()) {
            found.reset();
            if (depth_ == field_.size()) found = positionalDecimal(value);
        }
        number_.clear();
        return true;
    }

    // An out-of-range number is either too large or too close to zero;
    // strtod tells which by saturating to infinity (the process runs in the
    // "C" locale, so its reading of the decimal point matches JSON's).
    static bool isOverflow(std::string_view text) {
        return std::abs(std::strtod(std::string(text).c_str(), nullptr)) == HUGE_VAL;
    }

    static std::string positionalDecimal(double value) {
        char buffer[400];  // the longest fixed form of a double is about 330 characters
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
        return std::string(buffer, result.ptr);
    }
};

}  // namespace

std::optional<std::string> lookupJSONField(std::string_view data, std::span<const std::string> field) {
    json::parse_options options;
    options.max_depth = maxNesting;
    // Invalid UTF-8 inside strings does not spoil the document: such a string
    // never equals a configured value, while the other fields still route.
    options.allow_invalid_utf8 = true;
    json::basic_parser<FieldFinder> parser(options, field);
    json::error_code ec;
    auto used = parser.write_some(false, data.data(), data.size(), ec);
    if (ec || used != data.size()) return std::nullopt;
    return std::move(parser.handler().found);
}

}  // namespace junction::routing
