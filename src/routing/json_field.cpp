#include "routing/json_field.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <type_traits>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

namespace junction::routing {
namespace {

namespace json = boost::json;

// Documents nested deeper than this do not decode: the parser recurses once
// per level on the worker's stack.
constexpr std::size_t maxNesting = 1000;

// Appends what of `s` fits in `keep` bytes of `text`.
void appendKept(std::string& text, json::string_view s, std::size_t keep) {
    if (text.size() < keep) text.append(s.data(), std::min(s.size(), keep - text.size()));
}

// One member path followed through the parse events of a document. Nothing
// is stored but the text of the value found. Every occurrence of a value on
// the path replaces what an earlier one gave, which makes the last repeated
// member name count. Of the value's text the first `keep` bytes are kept:
// enough to tell it apart from any text shorter than that.
class FieldFinder {
public:
    FieldFinder(std::span<const std::string> field, std::size_t keep) : field_(field), keep_(keep) {}

    std::optional<std::string> found;

    void objectBegins() {
        bool onPath = valueOnPath();
        if (onPath) found.reset();
        ++depth_;
        if (onPath && depth_ <= field_.size()) {
            pathDepth_ = depth_;
            keyOnPath_ = false;
        }
    }
    void arrayBegins() {
        if (valueOnPath()) found.reset();
        ++depth_;
    }
    void containerEnds() {
        --depth_;
        pathDepth_ = std::min(pathDepth_, depth_);
        keyOnPath_ = false;
    }

    // Keys are kept to one byte beyond the segment they are compared with.
    void keyPart(json::string_view s) {
        if (readingPathKey()) appendKept(text_, s, segment().size() + 1);
    }
    void key(json::string_view s) {
        if (!readingPathKey()) return;
        if (text_.empty()) {
            keyOnPath_ = std::string_view(s.data(), s.size()) == segment();
        } else {
            appendKept(text_, s, segment().size() + 1);
            keyOnPath_ = text_ == segment();
            text_.clear();
        }
    }

    void stringPart(json::string_view s) {
        if (targetsValue()) appendKept(text_, s, keep_);
    }
    void stringValue(json::string_view s) {
        if (targetsValue()) appendKept(text_, s, keep_);
        scalar(text_);
        text_.clear();
    }

    // A value that is no container; its text counts only where targetsValue().
    void scalar(std::string_view text) {
        if (!valueOnPath()) return;
        found.reset();
        if (depth_ == field_.size()) found.emplace(text.substr(0, keep_));
    }

    // The value starting now is the one at the end of the path.
    bool targetsValue() const { return valueOnPath() && depth_ == field_.size(); }

private:
    // Where the parser is: depth_ containers are open, and the outer
    // pathDepth_ of them are the objects reached by following field_.
    std::span<const std::string> field_;
    std::size_t keep_;
    std::size_t depth_ = 0;
    std::size_t pathDepth_ = 0;
    bool keyOnPath_ = false;  // the member being read in the innermost path object is the next segment
    std::string text_;        // a key or string arriving in parts

    // The value starting now lies on the path: the root, or the member of a
    // path object named by the next segment.
    bool valueOnPath() const { return depth_ == 0 || (depth_ == pathDepth_ && keyOnPath_); }
    bool readingPathKey() const { return depth_ > 0 && depth_ == pathDepth_; }
    const std::string& segment() const { return field_[depth_ - 1]; }
};

// The parser's handler: hands every event to each finder, and reads each
// number once for all of them.
class Finders {
public:
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_key_size = -1;
    static constexpr std::size_t max_string_size = -1;

    std::vector<FieldFinder> list;

    void add(std::span<const std::string> field, std::size_t keep) {
        list.emplace_back(field, keep);
        rootMustBeObject_ = rootMustBeObject_ && !field.empty();
    }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code&) {
        ++depth_;
        return each(&FieldFinder::objectBegins);
    }
    bool on_object_end(std::size_t, json::error_code&) {
        --depth_;
        return each(&FieldFinder::containerEnds);
    }
    bool on_array_begin(json::error_code& ec) {
        if (rootIsNoObject(ec)) return false;
        ++depth_;
        return each(&FieldFinder::arrayBegins);
    }
    bool on_array_end(std::size_t, json::error_code&) {
        --depth_;
        return each(&FieldFinder::containerEnds);
    }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) { return each(&FieldFinder::keyPart, s); }
    bool on_key(json::string_view s, std::size_t, json::error_code&) { return each(&FieldFinder::key, s); }

    bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
        return !rootIsNoObject(ec) && each(&FieldFinder::stringPart, s);
    }
    bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
        return !rootIsNoObject(ec) && each(&FieldFinder::stringValue, s);
    }

    bool on_number_part(json::string_view s, json::error_code& ec) {
        if (rootIsNoObject(ec)) return false;
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t, json::string_view s, json::error_code& ec) { return number(s, false, ec); }
    bool on_uint64(std::uint64_t, json::string_view s, json::error_code& ec) { return number(s, false, ec); }
    bool on_double(double, json::string_view s, json::error_code& ec) { return number(s, true, ec); }

    bool on_bool(bool b, json::error_code& ec) {
        return !rootIsNoObject(ec) && each(&FieldFinder::scalar, b ? "true" : "false");
    }
    bool on_null(json::error_code& ec) { return !rootIsNoObject(ec) && each(&FieldFinder::scalar, ""); }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    std::size_t depth_ = 0;
    bool rootMustBeObject_ = true;  // every path has a member name
    std::string number_;            // the text of the number being read

    template <class... Args>
    bool each(void (FieldFinder::*event)(Args...), std::type_identity_t<Args>... args) {
        for (auto& finder : list) (finder.*event)(args...);
        return true;
    }

    // A root value that is no object holds none of the fields, whatever
    // follows it: the parse ends here, as for a document that does not decode.
    bool rootIsNoObject(json::error_code& ec) const {
        if (depth_ > 0 || !rootMustBeObject_) return false;
        ec = json::error::syntax;
        return true;
    }

    // The number whose text ends with `last`. Integers always fit a double,
    // so only one that a finder targets needs reading; any other number is
    // read to refuse a magnitude too large for a double.
    bool number(json::string_view last, bool mayOverflow, json::error_code& ec) {
        if (rootIsNoObject(ec)) return false;
        bool targeted = std::ranges::any_of(list, &FieldFinder::targetsValue);
        std::string text;
        if (targeted || mayOverflow) {
            number_.append(last.data(), last.size());
            auto value = readDouble(number_);
            if (!value) {
                ec = json::error::exponent_overflow;
                return false;
            }
            if (targeted) text = positionalDecimal(*value);
        }
        number_.clear();
        return each(&FieldFinder::scalar, text);
    }

    // The double of a number's text, exactly rounded (the parser's own
    // reading may be off by a unit in the last place); nothing for a
    // magnitude too large for a double.
    static std::optional<double> readDouble(const std::string& text) {
        double value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc::result_out_of_range) return value;
        if (isOverflow(text)) return std::nullopt;
        return text.starts_with('-') ? -0.0 : 0.0;
    }

    // An out-of-range number is either too large or too close to zero;
    // strtod tells which by saturating to infinity (the process runs in the
    // "C" locale, so its reading of the decimal point matches JSON's).
    static bool isOverflow(const std::string& text) { return std::abs(std::strtod(text.c_str(), nullptr)) == HUGE_VAL; }

    static std::string positionalDecimal(double value) {
        char buffer[400];  // the longest fixed form of a double is about 330 characters
        auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
        return std::string(buffer, result.ptr);
    }
};

// One document parsed as its pieces come, for the finders added before the first.
class DocumentReader {
public:
    DocumentReader() : parser_(options()) {}

    Finders& finders() { return parser_.handler(); }

    // False once the document cannot decode, or the finders need no more of
    // it. The last piece, told as such, ends the document at once.
    bool feed(std::string_view piece, bool last) {
        if (!decoding_ || ended_) return false;
        json::error_code ec;
        auto used = parser_.write_some(!last, piece.data(), piece.size(), ec);
        // A document that ends before the piece does leaves bytes unread: trailing bytes.
        decoding_ = !ec && used == piece.size();
        ended_ = last;
        return decoding_ && !last;
    }
    // After the last piece: whether the document decoded whole.
    bool end() {
        if (!ended_) feed({}, true);
        return decoding_;
    }

private:
    static json::parse_options options() {
        json::parse_options options;
        options.max_depth = maxNesting;
        // Invalid UTF-8 inside strings does not spoil the document: such a
        // string never equals a configured value, while the other fields still route.
        options.allow_invalid_utf8 = true;
        return options;
    }

    json::basic_parser<Finders> parser_;
    bool decoding_ = true;
    bool ended_ = false;
};

}  // namespace

std::optional<std::string> lookupJSONField(std::string_view data, std::span<const std::string> field) {
    DocumentReader document;
    document.finders().add(field, std::string::npos);
    document.feed(data, true);
    if (!document.end()) return std::nullopt;
    return std::move(document.finders().list.front().found);
}

class FieldMatcher::Document : public DocumentReader {
public:
    std::vector<std::string_view> values;  // what each finder's value is compared with
};

FieldMatcher::FieldMatcher(std::size_t tests) : document_(std::make_unique<Document>()) {
    document_->finders().list.reserve(tests);
    document_->values.reserve(tests);
}
FieldMatcher::~FieldMatcher() = default;

void FieldMatcher::expect(std::span<const std::string> field, std::string_view value) {
    // One byte past the value tells a longer text apart; of any value, one byte tells it is there.
    document_->finders().add(field, value.size() + 1);
    document_->values.push_back(value);
}

bool FieldMatcher::feed(std::string_view piece, bool last) { return document_->feed(piece, last); }

std::optional<std::size_t> FieldMatcher::firstHolding() {
    if (!document_->end()) return std::nullopt;
    const auto& finders = document_->finders().list;
    for (std::size_t i = 0; i < finders.size(); ++i) {
        const auto& found = finders[i].found;
        const auto value = document_->values[i];
        if (found && (value.empty() || *found == value)) return i;
    }
    return std::nullopt;
}

}  // namespace junction::routing
