/*
 * Checks path cleaning with one table of inputs and their clean forms, run through both cleanPath
 * and isCleanPath.
 */
#include <gtest/gtest.h>

#include "http/router.hpp"

namespace junction::http {
namespace {

TEST(CleanPath, CollapsesSlashesResolvesDotsAndKeepsATrailingSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "/"},
        {"/", "/"},
        {"//", "/"},
        {"/a", "/a"},
        {"a/b", "/a/b"},
        {"//x", "/x"},
        {"/a//b/", "/a/b/"},
        {"/a/./b", "/a/b"},
        {"/a/../b", "/b"},
        {"/../a", "/a"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/a/.", "/a"},
        {"/a/..b/c", "/a/..b/c"},
        {"/.../x", "/.../x"},
        {"/a/", "/a/"},
        {"/./", "/"},
        {"/a/b.", "/a/b."},
    };
    for (const auto& [path, clean] : cases) {
        EXPECT_EQ(cleanPath(path), clean) << path;
        // A path counts as clean exactly when cleaning leaves it unchanged, which ties the two
        // functions together: /a/ is clean, while the empty path, which becomes /, is not.
        EXPECT_EQ(isCleanPath(path), std::string_view(path) == clean) << path;
    }
}

}  // namespace
}  // namespace junction::http
