#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace junction::config {
namespace {

namespace fs = std::filesystem;

// Runs each test inside a fresh empty working directory, since the
// configuration file name is fixed relative to it.
class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = fs::current_path();
        std::string pattern = (fs::temp_directory_path() / "junction-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }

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

TEST_F(ConfigFileTest, MissingFileIsCreatedPrivatelyFromDefaultsAndLoggedOnce) {
    ::testing::internal::CaptureStderr();
    auto first = loadOrInitConfig();
    auto second = loadOrInitConfig();
    std::string log = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*first, defaultConfig());
    EXPECT_EQ(*second, defaultConfig());
    EXPECT_EQ(readFile(), encodeConfig(defaultConfig()));
    EXPECT_EQ(fileMode(), 0600);
    EXPECT_EQ(directoryEntries(), std::vector<std::string>{"config.json"});

    const std::string line = "[config] config.json not found, created with defaults\n";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.size() - line.size()) << "logged more than once: " << log;
}

TEST_F(ConfigFileTest, RewriteKeepsTheExistingPermissionBits) {
    writeFile("old");
    ASSERT_EQ(::chmod(std::string(configFileName).c_str(), 0640), 0);
    ASSERT_TRUE(writeConfigFile("new bytes"));
    EXPECT_EQ(readFile(), "new bytes");
    EXPECT_EQ(fileMode(), 0640);
    EXPECT_EQ(directoryEntries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFileTest, OlderFormIsNormalisedInMemoryOnly) {
    const std::string older = R"({"listen": ":9000", "backends": [{"url": "127.0.0.1:9001"}]})";
    writeFile(older);
    auto cfg = loadOrInitConfig();
    ASSERT_TRUE(cfg) << cfg.error().message();
    ASSERT_EQ(cfg->Listeners.size(), 1u);
    EXPECT_EQ(cfg->Listeners[0].Listen, ":9000");
    EXPECT_EQ(cfg->Listeners[0].Backends, (std::vector{BackendConfig{.URL = "127.0.0.1:9001"}}));
    EXPECT_TRUE(cfg->Listen.empty());
    EXPECT_EQ(readFile(), older);
}

TEST_F(ConfigFileTest, MalformedFileFailsAndIsLeftUntouched) {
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
    ::testing::internal::CaptureStderr();
    auto cfg = loadOrInitConfig();
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(cfg.error().message().starts_with("write default config: ")) << cfg.error().message();
    EXPECT_EQ(cfg.error().code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(log, "");
}

}  // namespace
}  // namespace junction::config
