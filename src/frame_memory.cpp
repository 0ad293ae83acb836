// Memory for coroutine frames, recycled per thread.
//
// A request passes through a few dozen coroutines. With many requests in
// flight on a worker, malloc's per-thread cache (seven blocks of a size)
// overflows and most frames go through malloc's shared bins twice per
// request. Instead, every thread keeps the blocks of up to 16 KiB it frees
// in size classes and hands them out again: a warm worker allocates its
// frames, and the other small blocks of a request, from its own free lists.
// Larger blocks, and what exceeds a thread's budget, go to malloc.
//
// Only the program itself uses this; sanitizer builds keep their own
// allocator, which must see every block to check it.
#if defined(__has_feature)  // clang names its sanitizers this way
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define JUNCTION_SANITIZED
#endif
#endif
#include "frame_memory.hpp"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(JUNCTION_SANITIZED)

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// malloc hands out chunks whose usable size is 8 bytes past a multiple of
// 16 (24 at least), so class k holds blocks of 16k + 8 usable bytes: each
// uses its chunk whole. (Classes of 64 bytes, which malloc rounded up again,
// cost about 40 bytes a block: over a kilobyte for each open event stream,
// which holds a few dozen.)
constexpr std::size_t classStep = 16;
constexpr std::size_t largest = 16 * 1024;
constexpr std::size_t budgetBytes = 1 << 20;  // kept per thread at most

constexpr std::size_t blockSize(std::size_t sizeClass) { return sizeClass * classStep + 8; }
bool recycled(std::size_t size) { return size <= largest; }
constexpr std::size_t classFor(std::size_t size) { return (size + classStep - 9) / classStep; }
// The largest class a block of `usable` bytes can serve.
constexpr std::size_t classOfBlock(std::size_t usable) { return (usable - 8) / classStep; }
constexpr std::size_t classCount = classFor(largest) + 1;

struct FreeBlock {
    FreeBlock* next;
};

// Plain data with no destructor, so that it stays usable while its thread
// and the process end. What a thread keeps stays with it: junction's
// threads live as long as the process.
struct ThreadBlocks {
    FreeBlock* heads[classCount];
    std::size_t keptBytes;

    void* take(std::size_t sizeClass) {
        FreeBlock* block = heads[sizeClass];
        if (!block) return nullptr;
        heads[sizeClass] = block->next;
        keptBytes -= blockSize(sizeClass);
        return block;
    }

    bool keep(void* pointer, std::size_t sizeClass) {
        std::size_t bytes = blockSize(sizeClass);
        if (keptBytes + bytes > budgetBytes) return false;
        heads[sizeClass] = new (pointer) FreeBlock{heads[sizeClass]};
        keptBytes += bytes;
        return true;
    }
};

thread_local ThreadBlocks threadBlocks{};

void* allocate(std::size_t size) {
    if (recycled(size)) {
        std::size_t sizeClass = classFor(size);
        if (void* block = threadBlocks.take(sizeClass)) return block;
        size = blockSize(sizeClass);  // so that the block can serve any request of its class
    }
    if (void* pointer = std::malloc(size)) return pointer;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }

// Coroutine frames are freed without their size: the block's usable size
// names the class it can serve.
void operator delete(void* pointer) noexcept {
    if (!pointer) return;
    std::size_t sizeClass = classOfBlock(malloc_usable_size(pointer));
    if (sizeClass < classCount && threadBlocks.keep(pointer, sizeClass)) return;
    std::free(pointer);
}

// With its size, a block's class is known without asking malloc: a block of
// a recycled size was allocated as large as its whole class.
void operator delete(void* pointer, std::size_t size) noexcept {
    if (!pointer) return;
    if (recycled(size) && threadBlocks.keep(pointer, classFor(size))) return;
    std::free(pointer);
}

void junction::releaseKeptBlocks() {
    for (std::size_t sizeClass = 0; sizeClass < classCount; ++sizeClass)
        while (void* block = threadBlocks.take(sizeClass)) std::free(block);
}

#else

void junction::releaseKeptBlocks() {}

#endif
