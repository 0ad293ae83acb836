// The body store past its memory limit: every byte reads back where it was
// appended, whichever part (memory or file) it lies in.
#include <string>

#include <gtest/gtest.h>

#include "http/body_store.hpp"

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

}  // namespace
}  // namespace junction::http
