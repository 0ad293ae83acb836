/*
 * Checks how the configuration file is loaded, created with defaults and replaced, using real
 * files in a temporary working directory. The program supplies its own fsync, which notes the path
 * behind a descriptor and then hands on to the C library's, so a test can tell what was flushed
 * and in which order. Log checks put the call under test between captureLog() and capturedLog();
 * the two must be paired, because the capture takes over stderr for the whole process. The
 * recorded paths outlive a single test, so a test that reads them clears them first, under their
 * mutex.
 */
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "log/logger.hpp"

namespace {

// Every descriptor this test program flushes, by the path it names at the
// time: which files and folders a write made durable.
std::mutex syncedMutex;
std::vector<std::string> syncedPaths;

}  // namespace

extern "C" int fsync(int fd) {
    // RTLD_NEXT looks past this definition to the next one in load order. Calling fsync by its
    // plain name here would recurse without end.
    static const auto realFsync = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    char path[PATH_MAX];
    // The link under /proc/self/fd gives the file's name at this moment, so a file renamed later
    // stays recorded under its earlier name. readlink adds no terminating null, which is why the
    // string is built from the returned length. If the link cannot be read, the flush still
    // happens but goes unrecorded.
    ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
    if (length > 0) {
        std::lock_guard lock(syncedMutex);
        syncedPaths.emplace_back(path, static_cast<std::size_t>(length));
    }
    return realFsync(fd);
}

namespace junction::config {
namespace {

namespace fs = std::filesystem;

// Captures what the process logger writes from now on, not what it still
// holds from before.
void captureLog() {
    log::flush(std::chrono::seconds(5));
    ::testing::internal::CaptureStderr();
}

// What the process logger wrote since captureLog().
std::string capturedLog() {
    // Lines still waiting in the logger must reach stderr before the capture ends, or they would
    // be missing here and turn up in a later capture.
    log::flush(std::chrono::seconds(5));
    return ::testing::internal::GetCapturedStderr();
}

// Runs each test inside a fresh empty working directory, since the
// configuration file name is fixed relative to it.
class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = fs::current_path();
        // mkdtemp writes the chosen name over the X's, so it needs a writable buffer, and dir_ can
        // be taken from it only after the call.
        std::string pattern = (fs::temp_directory_path() / "junction-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::current_path(dir_);
    }
    void TearDown() override {
        // Step out of the directory before deleting it. remove_all accepts a path that is already
        // gone, as in the test that removes dir_ itself.
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }

    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file when the caller goes on. An existing file is truncated and keeps its permission bits.
    static void writeFile(const std::string& bytes) { std::ofstream(std::string(configFileName)) << bytes; }
    static std::string readFile() {
        std::ifstream in{std::string(configFileName)};
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    static mode_t fileMode() {
        struct stat st {};
        EXPECT_EQ(::stat(std::string(configFileName).c_str(), &st), 0);
        // Keeps the permission, set-id and sticky bits and drops the file type, so the result
        // compares directly with a value such as 0600.
        return st.st_mode & 07777;
    }
    // Names in the working directory: no temporary file may be left behind.
    std::vector<std::string> directoryEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
        return names;
    }

    fs::path previous_;
    fs::path dir_;
};

// The first load creates the file and the second finds it there, so a line logged by both would
// appear twice.
TEST_F(ConfigFileTest, MissingFileIsCreatedPrivatelyFromDefaultsAndLoggedOnce) {
    captureLog();
    auto first = loadOrInitConfig();
    auto second = loadOrInitConfig();
    std::string log = capturedLog();

    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*first, defaultConfig());
    EXPECT_EQ(*second, defaultConfig());
    EXPECT_EQ(readFile(), encodeConfig(defaultConfig()));
    EXPECT_EQ(fileMode(), 0600);
    EXPECT_EQ(directoryEntries(), std::vector<std::string>{"config.json"});

    const std::string line = "[config] config.json not found, created with defaults\n";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    // find() gives the first occurrence. It equals the size of the log less the size of the line
    // only when that occurrence is also the end of the log, so a repeated line fails here.
    EXPECT_EQ(log.find(line), log.size() - line.size()) << "logged more than once: " << log;
}

// Bits an operator chose are kept; any bit for others (group bits do not
// count) gets one warning at start-up and one after every write.
TEST_F(ConfigFileTest, ExistingPermissionBitsAreKeptAndOthersBitsWarnedAbout) {
    const std::string warning = "[config] config.json can be read or written by other users; it holds credentials\n";
    struct Case {
        mode_t mode;
        bool warned;
    };
    // The warned cases cover each bit for others alone (4, 2 and 1) as well as mixed with group
    // bits. 0660 shows that group write access alone stays silent.
    for (auto [mode, warned] : {Case{0600, false}, Case{0640, false}, Case{0660, false}, Case{0604, true},
                                Case{0602, true}, Case{0601, true}, Case{0644, true}, Case{0666, true}}) {
        SCOPED_TRACE(testing::Message() << std::oct << mode);
        writeFile("{}");
        // Set explicitly, since the mode of a newly created file depends on the umask, and later
        // rounds reuse the file left by the round before.
        ASSERT_EQ(::chmod(std::string(configFileName).c_str(), mode), 0);

        captureLog();
        ASSERT_TRUE(loadOrInitConfig());
        std::string startLog = capturedLog();
        captureLog();
        ASSERT_TRUE(writeConfigFile("new bytes"));
        std::string writeLog = capturedLog();

        EXPECT_EQ(readFile(), "new bytes");
        EXPECT_EQ(fileMode(), mode);
        EXPECT_EQ(directoryEntries(), std::vector<std::string>{"config.json"});
        for (const auto& log : {startLog, writeLog}) {
            if (warned) {
                ASSERT_TRUE(log.ends_with(warning)) << log;
                EXPECT_EQ(log.find(warning), log.size() - warning.size()) << "more than once: " << log;
            } else {
                EXPECT_EQ(log, "");
            }
        }
    }
}

// An operator who links config.json to a file kept elsewhere keeps the link:
// the file it leads to is replaced, beside itself, and its folder flushed.
TEST_F(ConfigFileTest, SymbolicLinkIsFollowedAndKept) {
    fs::create_directories("kept/deeper");
    // Paths read from /proc have their links resolved. The expected folder must be resolved too,
    // or the comparison would fail wherever the temporary directory itself lies behind a link.
    const fs::path kept = fs::canonical("kept");
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, std::string>> links;  // link name, what it holds
        fs::path target;                                         // where the bytes land
        bool targetExists;
    };
    const std::vector<Case> cases{
        {"relative link", {{"config.json", "kept/real.json"}}, kept / "real.json", true},
        {"absolute link", {{"config.json", (kept / "real.json").string()}}, kept / "real.json", true},
        {"chain of links, relative to each link's folder",
         {{"config.json", "kept/hop.json"}, {"kept/hop.json", "deeper/real.json"}},
         kept / "deeper/real.json",
         true},
        {"link to a file not made yet", {{"config.json", "kept/new.json"}}, kept / "new.json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.targetExists) {
            std::ofstream(c.target) << "old";
            // 0640 differs from the 0600 expected of a new file, so the check below can tell bits
            // carried over from bits set afresh.
            fs::permissions(c.target, fs::perms(0640));
        }
        for (const auto& [link, target] : c.links) fs::create_symlink(target, link);
        {
            std::lock_guard lock(syncedMutex);
            syncedPaths.clear();
        }

        ASSERT_TRUE(writeConfigFile("new bytes"));

        EXPECT_TRUE(fs::is_symlink(configFileName));
        EXPECT_EQ(readFile(), "new bytes");
        EXPECT_EQ(fs::status(c.target).permissions(), fs::perms(c.targetExists ? 0640 : 0600));
        // Searches subfolders too, because the replacement is prepared beside the link's target
        // and not beside the link.
        for (const auto& entry : fs::recursive_directory_iterator(dir_))
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
        {
            std::lock_guard lock(syncedMutex);
            ASSERT_FALSE(syncedPaths.empty());
            // A rename becomes durable when its folder is flushed, so that flush has to follow the
            // flush of the file's own bytes.
            EXPECT_EQ(syncedPaths.back(), c.target.parent_path().string()) << "the folder was not flushed last";
        }
        // The next case creates config.json again, and create_symlink fails on a name already
        // taken.
        for (const auto& entry : c.links) fs::remove(entry.first);
        fs::remove(c.target);
    }
}

// A link whose file would go into a folder that does not exist is not
// replaced by a regular file: the write fails, at start-up as from the API.
TEST_F(ConfigFileTest, LinkIntoAMissingFolderFails) {
    fs::create_symlink("missing/config.json", configFileName);
    auto written = writeConfigFile("new bytes");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code(), std::errc::no_such_file_or_directory);

    captureLog();
    auto cfg = loadOrInitConfig();
    EXPECT_EQ(capturedLog(), "");
    ASSERT_FALSE(cfg);
    // The prefix shows the path taken: a link leading nowhere counts as a missing file, so loading
    // goes on to write defaults and fails there.
    EXPECT_TRUE(cfg.error().message().starts_with("write default config: ")) << cfg.error().message();
    EXPECT_TRUE(fs::is_symlink(configFileName));
    EXPECT_FALSE(fs::exists("missing"));
}

TEST_F(ConfigFileTest, OlderFormIsNormalisedInMemoryOnly) {
    const std::string older = R"({"listen": ":9000", "backends": [{"url": "127.0.0.1:9001"}]})";
    writeFile(older);
    auto cfg = loadOrInitConfig();
    ASSERT_TRUE(cfg) << cfg.error().message();
    ASSERT_EQ(cfg->Listeners.size(), 1u);
    EXPECT_EQ(cfg->Listeners[0].Listen, ":9000");
    EXPECT_EQ(cfg->Listeners[0].Backends, (std::vector{BackendConfig{.URL = "127.0.0.1:9001"}}));
    // The top-level address has moved into the single listener, so the old field must end up empty
    // and not hold a second copy.
    EXPECT_TRUE(cfg->Listen.empty());
    EXPECT_EQ(readFile(), older);
}

TEST_F(ConfigFileTest, MalformedFileFailsAndIsLeftUntouched) {
    // In turn: a string where a number belongs, a trailing comma, and 20000 unclosed brackets,
    // whose nesting must end in an error and not in an exhausted stack.
    for (const std::string& bad : {std::string(R"({"listeners": [{"backends": [{"weight": "2"}]}]})"),
                                   std::string("{\"cooldown_seconds\": 30,}"), std::string(20000, '[')}) {
        writeFile(bad);
        auto cfg = loadOrInitConfig();
        ASSERT_FALSE(cfg);
        EXPECT_TRUE(cfg.error().message().starts_with("parse config: ")) << cfg.error().message();
        ASSERT_NE(cfg.error().cause(), nullptr);
        EXPECT_EQ("parse config: " + cfg.error().cause()->message(), cfg.error().message());
        EXPECT_EQ(readFile(), bad);
    }
}

TEST_F(ConfigFileTest, UnreadableFileIsAReadError) {
    // A directory in the file's place fails to read even for root, whom permission bits would not
    // stop.
    fs::create_directory(configFileName);
    auto cfg = loadOrInitConfig();
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(cfg.error().message().starts_with("read config: ")) << cfg.error().message();
    EXPECT_NE(cfg.error().message().find("config.json"), std::string::npos) << cfg.error().message();
    EXPECT_EQ(cfg.error().code(), std::errc::is_a_directory);
    EXPECT_TRUE(fs::is_directory(configFileName));
}

TEST_F(ConfigFileTest, FailingToWriteDefaultsIsReportedWithoutLogging) {
    // A removed working directory refuses new files even to root.
    fs::remove(dir_);
    captureLog();
    auto cfg = loadOrInitConfig();
    std::string log = capturedLog();
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(cfg.error().message().starts_with("write default config: ")) << cfg.error().message();
    EXPECT_EQ(cfg.error().code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(log, "");
}

}  // namespace
}  // namespace junction::config
