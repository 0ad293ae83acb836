// Memory for coroutine frames, recycled per thread.
//
// A request passes through a few dozen coroutines and several Asio
// operations, more than Asio's own cache of two blocks per thread holds (Asio
// is built to take their memory from operator new). With many requests in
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
#include <initializer_list>
#include <new>

namespace {

// malloc hands out chunks whose usable size is 8 bytes past a multiple of
// 16 (24 at least), so class k holds blocks of 16k + 8 usable bytes: each
// uses its chunk whole. (Classes of 64 bytes, which malloc rounded up again,
// cost about 40 bytes a block: over a kilobyte for each open event stream,
// which holds a few dozen.)
constexpr std::size_t classStep = 16;
constexpr std::size_t largest = 16 * 1024;
// Kept per thread at most: what several hundred requests in flight on a
// worker free (as HTTP/2 streams of a few dozen connections do: 500 of them
// overflowed half this). A worker that falls quiet gives it all back
// (releaseKeptBlocks).
constexpr std::size_t budgetBytes = 8 << 20;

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

// glibc keeps a block's size, and whether it was mapped on its own, in the
// word before the block: read there, it spares the call (and its checks)
// that malloc_usable_size() makes for every frame freed. Trusted only once
// it has agreed with malloc_usable_size() on blocks of several sizes, as
// another allocator may stand in for glibc's; until then, and otherwise,
// malloc_usable_size() is asked.
constexpr std::size_t mappedOnItsOwn = 2;

std::size_t sizeFromHeader(void* pointer) {
    std::size_t word = static_cast<const std::size_t*>(pointer)[-1];
    return (word & ~std::size_t{7}) - sizeof(std::size_t);
}

const bool headerReadable = [] {
    for (std::size_t size : {24, 100, 1000, 5000, 16000}) {
        void* block = std::malloc(size);
        if (!block) return false;
        // The compiler is kept from reasoning about the block it saw allocated:
        // read before its start, it would have no defined value.
        asm volatile("" : "+r"(block));
        bool agrees = (static_cast<const std::size_t*>(block)[-1] & mappedOnItsOwn) == 0 &&
                      sizeFromHeader(block) == malloc_usable_size(block);
        std::free(block);
        if (!agrees) return false;
    }
    return true;
}();

// The usable size of a block this allocator handed out; 0 for a block that
// was mapped on its own (never one of a recycled size).
std::size_t usableSize(void* pointer) {
    if (!headerReadable) return malloc_usable_size(pointer);
    if (static_cast<const std::size_t*>(pointer)[-1] & mappedOnItsOwn) return 0;
    return sizeFromHeader(pointer);
}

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
    // A block mapped on its own has a usable size of 0, which wraps to no class.
    std::size_t sizeClass = classOfBlock(usableSize(pointer));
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
