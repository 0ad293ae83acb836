// Reading and replacing config.json in the working directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "config/config.hpp"
#include "log/logger.hpp"

namespace junction::config {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

Error fileError(std::string_view operation, std::string_view name, std::error_code code) {
    return Error::system(std::string(operation) + " " + std::string(name), code);
}

Result<void> writeAll(int fd, std::string_view bytes, std::string_view name) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fileError("write", name, lastError()));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

// The file holds credentials, so a new one is private to its owner; a file
// that already exists keeps the permission bits its owner chose.
mode_t modeForReplacement() {
    struct stat existing {};
    if (::stat(std::string(configFileName).c_str(), &existing) == 0) return existing.st_mode & 07777;
    return 0600;
}

Result<std::string> readWholeFile(std::string_view name) {
    int fd = ::open(std::string(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fileError("open", name, lastError()));
    std::string bytes;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            auto code = lastError();
            ::close(fd);
            return std::unexpected(fileError("read", name, code));
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace

Result<void> writeConfigFile(std::string_view bytes) {
    // A reader (a reload, or a crash halfway) must never see a half-written
    // file: write a temporary file beside it, flush it, then rename it over.
    std::string tempName = std::string(configFileName) + ".tmp-XXXXXX";
    int fd = ::mkstemp(tempName.data());
    if (fd < 0) return std::unexpected(fileError("create", tempName, lastError()));

    auto discard = [&](Error error) -> Result<void> {
        ::unlink(tempName.c_str());
        return std::unexpected(std::move(error));
    };
    if (::fchmod(fd, modeForReplacement()) != 0) {
        auto code = lastError();
        ::close(fd);
        return discard(fileError("chmod", tempName, code));
    }
    if (auto written = writeAll(fd, bytes, tempName); !written) {
        ::close(fd);
        return discard(written.error());
    }
    if (::fsync(fd) != 0) {
        auto code = lastError();
        ::close(fd);
        return discard(fileError("sync", tempName, code));
    }
    if (::close(fd) != 0) return discard(fileError("close", tempName, lastError()));
    if (::rename(tempName.c_str(), std::string(configFileName).c_str()) != 0)
        return discard(fileError("rename " + tempName + " to", configFileName, lastError()));
    return ok();
}

Result<void> writeConfig(Config cfg) { return writeConfigFile(encodeConfig(cfg)); }

Result<Config> loadOrInitConfig() {
    auto bytes = readWholeFile(configFileName);
    if (!bytes) {
        if (bytes.error().code() != std::errc::no_such_file_or_directory)
            return std::unexpected(Error::wrap("read config: ", bytes.error()));
        Config defaults = defaultConfig();
        if (auto written = writeConfig(defaults); !written)
            return std::unexpected(Error::wrap("write default config: ", written.error()));
        log::printf("[config] {} not found, created with defaults", configFileName);
        return defaults;
    }
    auto cfg = decodeConfig(*bytes);
    if (!cfg) return std::unexpected(Error::wrap("parse config: ", cfg.error()));
    cfg->normalize();
    return cfg;
}

}  // namespace junction::config
