// Reading and replacing config.json in the working directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "config/config.hpp"
#include "log/logger.hpp"
#include "log/read_file.hpp"

namespace junction::config {
namespace {

namespace fs = std::filesystem;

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

// The file a write replaces: config.json itself, or the file its chain of
// symbolic links leads to (which need not exist yet), so that an operator's
// link survives the rename.
Result<fs::path> replacementTarget() {
    constexpr int maxLinks = 40;  // as the kernel allows in one lookup
    fs::path path(configFileName);
    for (int links = 0; links <= maxLinks; ++links) {
        std::error_code code;
        auto status = fs::symlink_status(path, code);
        if (status.type() == fs::file_type::not_found) return path;
        if (code) return std::unexpected(fileError("stat", path.native(), code));
        if (status.type() != fs::file_type::symlink) return path;
        fs::path target = fs::read_symlink(path, code);
        if (code) return std::unexpected(fileError("readlink", path.native(), code));
        path = path.parent_path() / target;  // a relative target starts at the link's folder
    }
    return std::unexpected(
        fileError("resolve", configFileName, std::make_error_code(std::errc::too_many_symbolic_link_levels)));
}

// The file holds credentials, so a new one is private to its owner; a file
// that already exists keeps the permission bits its owner chose.
mode_t modeForReplacement(const fs::path& target) {
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0) return existing.st_mode & 07777;
    return 0600;
}

// Kept bits may let others read the credentials: say so, once per read at
// start-up and once per write.
void warnWhenOthersMayAccess(mode_t mode) {
    if (mode & S_IRWXO)
        log::printf("[config] {} can be read or written by other users; it holds credentials", configFileName);
}

// A rename is durable only once the folder holding the new entry is.
Result<void> syncFolder(const fs::path& folder) {
    const char* name = folder.empty() ? "." : folder.c_str();
    int fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fileError("open folder", name, lastError()));
    int synced = ::fsync(fd);
    auto code = lastError();
    ::close(fd);
    if (synced != 0) return std::unexpected(fileError("sync folder", name, code));
    return ok();
}

}  // namespace

Result<std::string> readConfigFile() { return readWholeFile(std::string(configFileName)); }

Result<void> writeConfigFile(std::string_view bytes) {
    auto target = replacementTarget();
    if (!target) return std::unexpected(target.error());
    // A reader (a reload, or a crash halfway) must never see a half-written
    // file: write a temporary file beside it, flush it, then rename it over.
    std::string tempName = target->native() + ".tmp-XXXXXX";
    int fd = ::mkstemp(tempName.data());
    if (fd < 0) return std::unexpected(fileError("create", tempName, lastError()));

    auto discard = [&](Error error) -> Result<void> {
        ::unlink(tempName.c_str());
        return std::unexpected(std::move(error));
    };
    const mode_t mode = modeForReplacement(*target);
    if (::fchmod(fd, mode) != 0) {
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
    if (::rename(tempName.c_str(), target->c_str()) != 0)
        return discard(fileError("rename " + tempName + " to", target->native(), lastError()));
    if (auto synced = syncFolder(target->parent_path()); !synced) return synced;
    warnWhenOthersMayAccess(mode);
    return ok();
}

Result<void> writeConfig(Config cfg) { return writeConfigFile(encodeConfig(cfg)); }

Result<Config> loadConfig() {
    auto bytes = readConfigFile();
    if (!bytes) return std::unexpected(Error::wrap("read config: ", bytes.error()));
    if (struct stat stored{}; ::stat(std::string(configFileName).c_str(), &stored) == 0)
        warnWhenOthersMayAccess(stored.st_mode);
    auto cfg = decodeConfig(*bytes);
    if (!cfg) return std::unexpected(Error::wrap("parse config: ", cfg.error()));
    cfg->normalize();
    return cfg;
}

Result<Config> loadOrInitConfig() {
    auto cfg = loadConfig();
    if (cfg || cfg.error().code() != std::errc::no_such_file_or_directory) return cfg;
    Config defaults = defaultConfig();
    if (auto written = writeConfig(defaults); !written)
        return std::unexpected(Error::wrap("write default config: ", written.error()));
    log::printf("[config] {} not found, created with defaults", configFileName);
    return defaults;
}

}  // namespace junction::config
