#pragma once
// Errors are values: an operation that can fail returns std::expected<T, Error>.
// An Error carries its full message (a wrapping error's message already holds
// the cause's text, as "read config: <cause>") and keeps the cause reachable.
#include <expected>
#include <memory>
#include <string>
#include <system_error>

namespace junction {

class Error {
public:
    Error() = default;
    explicit Error(std::string message, std::error_code code = {}) : message_(std::move(message)), code_(code) {}

    // "<prefix><cause's message>", keeping the cause (and its code) reachable.
    static Error wrap(std::string prefix, Error cause);
    // The system's description of an error code, e.g. "open config.json: ...".
    static Error system(std::string_view context, std::error_code code);

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    // The first system error code along the cause chain, if any.
    std::error_code code() const;

private:
    std::string message_;
    std::error_code code_;
    std::shared_ptr<const Error> cause_;
};

// Whether `code` says this process ran out of descriptors or memory: a
// shortage of its own, not a fault of whatever it was talking to.
bool outOfLocalResources(std::error_code code);

template <class T>
using Result = std::expected<T, Error>;

// Result<void> success value: `return ok();`
inline Result<void> ok() { return {}; }

}  // namespace junction
