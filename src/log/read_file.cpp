/*
 * Reads a file to its end with POSIX calls, up to 16 KiB at a time, and turns a failed open or
 * read into an Error built from errno.
 */
#include "log/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace junction {

Result<std::string> readWholeFile(const std::string& name) {
    auto failure = [&name](std::string_view operation) {
        return std::unexpected(Error::system(std::string(operation) + " " + name, {errno, std::generic_category()}));
    };
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failure("open");
    std::string bytes;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // Built before the close, which may overwrite the errno that the lambda reads.
            auto failed = failure("read");
            ::close(fd);
            return failed;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace junction
