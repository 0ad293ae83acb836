// The body store past its memory limit: every byte reads back where it was
// appended, whichever part (memory or file) it lies in. Below it: bytes read
// straight into its room, in memory of its own or in a read buffer it kept.
#include <malloc.h>

#include <cstring>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "http/body_store.hpp"
#include "http/read_buffers.hpp"

namespace junction::http {
namespace {

// A body of `size` bytes whose every byte tells its offset apart from its neighbours'.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
    return bytes;
}

TEST(BodyStoreTest, CopiesReadBackWhatWasAppendedAcrossTheMemoryLimit) {
    constexpr std::size_t limit = BodyStore::memoryLimit;
    const std::string body = patterned(limit + 40000);
    BodyStore store;
    // Appended in pieces that do not line up with the limit.
    for (std::size_t at = 0; at < body.size(); at += 9999)
        ASSERT_TRUE(store.append(std::string_view(body).substr(at, 9999)));
    ASSERT_TRUE(store.spilled());
    ASSERT_EQ(store.size(), body.size());
    const std::size_t held = store.inMemory().size();  // below the limit: the pieces do not fill it

    struct Case {
        std::size_t offset, length, expected;
    };
    const Case cases[] = {{0, 100, 100},    {held - 10, 20, 20}, {held - 1, 16384, 16384},
                          {held, 100, 100}, {limit, 100, 100},   {body.size() - 5, 100, 5}};
    for (auto [offset, length, expected] : cases) {
        std::string out(length, '\0');
        auto copied = store.copyAt(offset, out);
        ASSERT_TRUE(copied) << offset;
        EXPECT_EQ(*copied, expected) << "from " << offset;
        EXPECT_EQ(out.substr(0, *copied), body.substr(offset, expected)) << "from " << offset;
    }
    auto whole = store.whole();
    ASSERT_TRUE(whole);
    EXPECT_TRUE(*whole == body);
}

// Bytes read into the room are counted where they lie, however the body
// falls into reads. A read buffer the store kept goes back to its worker at
// its full size once the store is cleared, and counts as lent meanwhile no
// more; a block of the store's own lends its room from its start.
TEST(BodyStoreTest, BytesReadIntoItsRoomMakeTheBody) {
    const std::string body = patterned(5000);
    const std::string head = "POST / HTTP/1.1\r\n\r\n";
    auto readIntoRoom = [](BodyStore& store, std::string_view bytes) {
        ASSERT_GE(store.room().size(), bytes.size());
        std::memcpy(store.room().data(), bytes.data(), bytes.size());
        ASSERT_TRUE(store.append({store.room().data(), bytes.size()}));
    };
    boost::asio::io_context context;
    auto& readBuffers = ReadBuffers::of(context);
    for (std::size_t withHead : {std::size_t{1}, std::size_t{3000}, body.size()}) {
        SCOPED_TRACE(withHead);
        BodyStore store;
        auto buffer = readBuffers.take();
        std::memcpy(buffer.get(), (head + body.substr(0, withHead)).data(), head.size() + withHead);
        readBuffers.keptByBorrower();
        store.adopt(std::move(buffer), head.size(), body.size(), &readBuffers);
        EXPECT_EQ(readBuffers.inUse(), 0u);
        ASSERT_EQ(store.room().size(), body.size());
        ASSERT_TRUE(store.append({store.room().data(), withHead}));  // the bytes read with the head
        readIntoRoom(store, std::string_view(body).substr(withHead));
        EXPECT_EQ(store.inMemory(), body);
        EXPECT_TRUE(store.room().empty());

        store.clear();
        auto returned = readBuffers.take();
        EXPECT_GE(malloc_usable_size(returned.get()), ReadBuffers::bufferSize);
        readBuffers.give(std::move(returned));

        store.reserve(1000);
        readIntoRoom(store, std::string_view(body).substr(0, 600));
        readIntoRoom(store, std::string_view(body).substr(600, 400));
        EXPECT_EQ(store.inMemory(), body.substr(0, 1000));
        EXPECT_EQ(store.size(), 1000u);
    }
}

}  // namespace
}  // namespace junction::http
