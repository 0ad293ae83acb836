#include "http/body_store.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace junction::http {
namespace {

Error systemError(std::string_view context) {
    return Error::system(context, std::error_code(errno, std::system_category()));
}

// A file nobody else can open: O_TMPFILE where the file system has it,
// otherwise a named file unlinked at once.
int openUnlinkedFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string folder = dir && *dir ? dir : "/tmp";
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string name = folder + "/junction-body-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

}  // namespace

BodyStore::~BodyStore() { clear(); }

void BodyStore::swap(BodyStore& other) noexcept {
    std::swap(memory_, other.memory_);
    std::swap(size_, other.size_);
    std::swap(file_, other.file_);
    std::swap(mapping_, other.mapping_);
    std::swap(mappedBytes_, other.mappedBytes_);
}

// The file holds the whole body from its first byte, the memory part
// included, so that one mapping shows the body in order.
Result<void> BodyStore::spill() {
    file_ = openUnlinkedFile();
    if (file_ < 0) return std::unexpected(systemError("store request body"));
    return writeAt(memory_, 0);
}

Result<void> BodyStore::writeAt(std::string_view bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(file_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(systemError("store request body"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return ok();
}

Result<void> BodyStore::append(std::string_view bytes) {
    if (!spilled() && memory_.size() + bytes.size() <= memoryLimit) {
        memory_.append(bytes);
    } else {
        if (!spilled()) {
            if (auto opened = spill(); !opened) return opened;
        }
        if (auto written = writeAt(bytes, size_); !written) return written;
    }
    size_ += bytes.size();
    return ok();
}

// A copy that starts in memory goes on in the file: a sender asking for
// the bytes across the limit gets all of them.
Result<std::size_t> BodyStore::copyAt(std::uint64_t offset, std::span<char> out) const {
    std::size_t copied = 0;
    if (offset < memory_.size()) {
        copied = memory_.copy(out.data(), out.size(), static_cast<std::size_t>(offset));
        offset += copied;
    }
    while (copied < out.size() && offset < size_) {
        ssize_t n = ::pread(file_, out.data() + copied, out.size() - copied, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(systemError("read stored request body"));
        if (n == 0) return std::unexpected(Error("read stored request body: cut short"));
        copied += static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return copied;
}

Result<std::string_view> BodyStore::whole() {
    if (!spilled()) return std::string_view(memory_);
    if (mappedBytes_ != size_) {
        unmap();
        void* at = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_SHARED, file_, 0);
        if (at == MAP_FAILED) return std::unexpected(systemError("map stored request body"));
        mapping_ = at;
        mappedBytes_ = static_cast<std::size_t>(size_);
    }
    return std::string_view(static_cast<const char*>(mapping_), mappedBytes_);
}

void BodyStore::unmap() {
    if (mapping_) ::munmap(mapping_, mappedBytes_);
    mapping_ = nullptr;
    mappedBytes_ = 0;
}

void BodyStore::clear() {
    // A small body's memory is kept for the next request on the connection.
    constexpr std::size_t keptCapacity = 64 * 1024;
    unmap();
    if (file_ >= 0) ::close(file_);
    file_ = -1;
    if (memory_.capacity() > keptCapacity) memory_ = std::string();
    memory_.clear();
    size_ = 0;
}

}  // namespace junction::http
