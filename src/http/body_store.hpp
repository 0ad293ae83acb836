#pragma once
// Where a request body is kept so that every attempt can send it again: in
// memory up to 1 MiB; a larger body moves to an unlinked temporary file, so
// that one large upload costs pages the kernel may drop, not resident memory.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "log/error.hpp"

namespace junction::http {

class BodyStore {
public:
    static constexpr std::size_t memoryLimit = 1 << 20;

    BodyStore() = default;
    ~BodyStore();
    BodyStore(BodyStore&& other) noexcept { swap(other); }
    BodyStore& operator=(BodyStore&& other) noexcept {
        swap(other);
        return *this;
    }

    // Adds bytes at the end; fails when the temporary file cannot take them.
    Result<void> append(std::string_view bytes);
    std::uint64_t size() const { return size_; }
    bool spilled() const { return file_ >= 0; }
    // The first bytes, up to 1 MiB; all of them unless spilled.
    std::string_view inMemory() const { return memory_; }
    // Copies bytes from `offset` on into `out`; fewer only at the end.
    Result<std::size_t> copyAt(std::uint64_t offset, std::span<char> out) const;
    // The whole body as one view: the memory, or a read-only mapping of the
    // file that lasts until clear().
    Result<std::string_view> whole();
    // Empties the store, closing the file and giving back memory beyond a
    // small body's.
    void clear();

private:
    void swap(BodyStore& other) noexcept;
    Result<void> spill();
    Result<void> writeAt(std::string_view bytes, std::uint64_t offset);
    void unmap();

    std::string memory_;
    std::uint64_t size_ = 0;
    int file_ = -1;
    void* mapping_ = nullptr;
    std::size_t mappedBytes_ = 0;
};

}  // namespace junction::http
