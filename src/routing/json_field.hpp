#pragma once
// Looking up fields of a JSON document, as body routes compare them.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace junction::routing {

// The value at the member path `field` of the JSON document `data`, as text:
// a string's unescaped text, a number as the shortest positional decimal of
// its double, "true"/"false", "" for null. Nothing for an array or object, a
// missing member, or a document that does not decode (invalid JSON, trailing
// bytes, a number beyond the range of a double). A repeated member name
// counts by its last occurrence.
std::optional<std::string> lookupJSONField(std::string_view data, std::span<const std::string> field);

// Body route tests over one JSON document that arrives in pieces: whether the
// value at a member path, found as lookupJSONField finds it, equals a given
// text. Of the document it keeps only as much of each value on a tested path
// as the comparison needs, so a document of any size is read in bounded memory.
class FieldMatcher {
public:
    // With room for `tests` tests.
    explicit FieldMatcher(std::size_t tests);
    ~FieldMatcher();
    FieldMatcher(const FieldMatcher&) = delete;
    FieldMatcher& operator=(const FieldMatcher&) = delete;

    // Adds a test, before the first piece: the member at `field` (not empty)
    // has the value `value`, or any value when `value` is empty. The field's
    // segments and the value must outlive the matcher.
    void expect(std::span<const std::string> field, std::string_view value);
    // Reads the next piece of the document; `last` when no more follow. False
    // once the rest cannot change the outcome (the document does not decode,
    // or its root is no object), and after the last piece.
    bool feed(std::string_view piece, bool last = false);
    // After the last piece, or once feed() is false: the first test, in the
    // order added, that holds.
    std::optional<std::size_t> firstHolding();

private:
    class Document;
    std::unique_ptr<Document> document_;
};

}  // namespace junction::routing
