#pragma once
// Blocks of bytes from malloc, so that a block can be cut to a smaller size
// where it lies: a request body that arrived in a read buffer keeps that
// buffer, cut to the bytes it needs, instead of being copied out of it.
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

namespace junction::http {

struct FreeBytes {
    void operator()(char* bytes) const { std::free(bytes); }
};
using Bytes = std::unique_ptr<char[], FreeBytes>;

// A block of `size` bytes, not zeroed.
inline Bytes allocateBytes(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (!block) throw std::bad_alloc();
    return Bytes(static_cast<char*>(block));
}

// Gives the block room for `size` bytes, keeping its first bytes; false
// when memory is short, and the block stays as it was. A smaller size gives
// the end back to malloc where the block lies (glibc splits the block), so
// that growing it back later usually finds that end still free.
inline bool resizeBytes(Bytes& bytes, std::size_t size) noexcept {
    void* block = std::realloc(bytes.get(), size == 0 ? 1 : size);
    if (!block) return false;
    (void)bytes.release();
    bytes.reset(static_cast<char*>(block));
    return true;
}

}  // namespace junction::http
