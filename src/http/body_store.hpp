#pragma once
// Where a request body is kept so that every attempt can send it again: in
// memory up to 1 MiB; a larger body moves to an unlinked temporary file, so
// that one large upload costs pages the kernel may drop, not resident memory.
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "http/bytes.hpp"
#include "log/error.hpp"

namespace junction::http {

class ReadBuffers;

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
    // Bytes that were read into room() are counted, not copied.
    Result<void> append(std::string_view bytes);
    // Memory, in an empty store, for a body of `length` bytes (at most
    // memoryLimit), so that its bytes can be read straight into room().
    void reserve(std::size_t length);
    // The same for a body whose first bytes lie at `offset` in `block`,
    // which has room for the whole of it: the store keeps the block, cut to
    // the body's end, and room() begins at `offset`. A block lent by a
    // worker's `readBuffers` goes back there, grown again, once the store
    // is cleared.
    void adopt(Bytes block, std::size_t offset, std::size_t length, ReadBuffers* readBuffers);
    // The memory after the bytes held; after reserve() or adopt(), room for
    // the rest of the body.
    std::span<char> room() const { return {block_.get() + begin_ + held_, blockSize_ - begin_ - held_}; }
    std::uint64_t size() const { return size_; }
    bool spilled() const { return file_ >= 0; }
    // The first bytes, up to 1 MiB; all of them unless spilled.
    std::string_view inMemory() const { return {block_.get() + begin_, held_}; }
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
    void makeRoom(std::size_t bytes);
    Result<void> spill();
    Result<void> writeAt(std::string_view bytes, std::uint64_t offset);
    void unmap();

    // The memory part: `held_` bytes from `begin_` on, in a block of `blockSize_`.
    Bytes block_;
    std::size_t blockSize_ = 0;
    std::size_t begin_ = 0;
    std::size_t held_ = 0;
    ReadBuffers* lender_ = nullptr;  // where the block goes back to, if anywhere
    std::uint64_t size_ = 0;
    int file_ = -1;
    void* mapping_ = nullptr;
    std::size_t mappedBytes_ = 0;
};

}  // namespace junction::http
