#include "http/body_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "http/read_buffers.hpp"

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
    std::swap(block_, other.block_);
    std::swap(blockSize_, other.blockSize_);
    std::swap(begin_, other.begin_);
    std::swap(held_, other.held_);
    std::swap(lender_, other.lender_);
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
    return writeAt(inMemory(), 0);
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
    if (bytes.empty()) return ok();
    if (!spilled() && bytes.data() == room().data() && bytes.size() <= room().size()) {
        held_ += bytes.size();
    } else if (!spilled() && held_ + bytes.size() <= memoryLimit) {
        makeRoom(bytes.size());
        std::memcpy(room().data(), bytes.data(), bytes.size());
        held_ += bytes.size();
    } else {
        if (!spilled()) {
            if (auto opened = spill(); !opened) return opened;
        }
        if (auto written = writeAt(bytes, size_); !written) return written;
    }
    size_ += bytes.size();
    return ok();
}

// Grows the block at least twofold, so that appending copies each byte
// about twice at most; never past the memory limit.
void BodyStore::makeRoom(std::size_t bytes) {
    if (room().size() >= bytes) return;
    if (begin_ > 0) {
        std::memmove(block_.get(), block_.get() + begin_, held_);
        begin_ = 0;
    }
    std::size_t grown = std::min(std::max(held_ + bytes, 2 * blockSize_), memoryLimit);
    if (!resizeBytes(block_, grown)) throw std::bad_alloc();
    blockSize_ = grown;
}

void BodyStore::reserve(std::size_t length) {
    begin_ = 0;
    if (blockSize_ >= length) return;
    block_ = allocateBytes(length);
    blockSize_ = length;
}

void BodyStore::adopt(Bytes block, std::size_t offset, std::size_t length, ReadBuffers* readBuffers) {
    clear();
    blockSize_ = offset + length;
    (void)resizeBytes(block, blockSize_);  // else the block stays whole
    block_ = std::move(block);
    begin_ = offset;
    lender_ = readBuffers;
}

// A copy that starts in memory goes on in the file: a sender asking for
// the bytes across the limit gets all of them.
Result<std::size_t> BodyStore::copyAt(std::uint64_t offset, std::span<char> out) const {
    std::size_t copied = 0;
    if (offset < held_) {
        copied = std::min(out.size(), held_ - static_cast<std::size_t>(offset));
        std::memcpy(out.data(), inMemory().data() + offset, copied);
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
    if (!spilled()) return inMemory();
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
    // A read buffer goes back to its worker at its full size.
    if (lender_ && resizeBytes(block_, ReadBuffers::bufferSize)) lender_->returnKept(std::move(block_));
    if (lender_ || blockSize_ > keptCapacity) {
        block_.reset();
        blockSize_ = 0;
    }
    lender_ = nullptr;
    begin_ = held_ = 0;
    size_ = 0;
}

}  // namespace junction::http
