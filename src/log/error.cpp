/*
 * Builds errors whose message already contains the cause's text, with the cause linked behind a
 * shared pointer so that its code can still be found.
 */
#include "log/error.hpp"

namespace junction {

Error Error::wrap(std::string prefix, Error cause) {
    // Must come before the move below, which gives the cause away.
    Error e(prefix + cause.message());
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
}

Error Error::system(std::string_view context, std::error_code code) {
    std::string message(context);
    if (!message.empty()) message += ": ";
    message += code.message();
    return Error(std::move(message), code);
}

std::error_code Error::code() const {
    // Starts at this error, so an outer code wins over its cause's; a zero code counts as none.
    for (const Error* e = this; e; e = e->cause_.get())
        if (e->code_) return e->code_;
    return {};
}

bool outOfLocalResources(std::error_code code) {
    return code == std::errc::too_many_files_open || code == std::errc::too_many_files_open_in_system ||
           code == std::errc::no_buffer_space || code == std::errc::not_enough_memory;
}

}  // namespace junction
