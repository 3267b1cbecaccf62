// Tests of the agent configuration's JSON form and the search for the agent program.
#include "kelo/runtime/AgentConfiguration.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace kelo {
namespace {

namespace fs = std::filesystem;

constexpr const char* requiredOnly = R"({
    "provider": "claude", "executablePath": "/usr/local/bin/claude", "workingDirectory": "/work",
    "contextMode": "dedicated", "allowFileWrites": true, "allowShellCommands": false, "mcpEnvironment": {}})";

// `requiredOnly` with `key` set to the JSON text `value` (added, or replacing it).
std::string withMember(const std::string& key, const std::string& value) {
    JSONValue document = JSONValue::parse(requiredOnly);
    document.object()->insert_or_assign(key, JSONValue::parse(value));
    return document.encoded();
}

std::string without(const std::string& key) {
    JSONValue document = JSONValue::parse(requiredOnly);
    document.object()->erase(key);
    return document.encoded();
}

AgentConfiguration sample() {
    AgentConfiguration configuration;
    configuration.provider = AgentProvider::codex;
    configuration.executablePath = "/opt/codex";
    configuration.workingDirectory = "/Users/me/project";
    configuration.contextMode = AgentContextMode::existingSession;
    configuration.sourceSessionID = "session-1";
    configuration.allowFileWrites = false;
    configuration.allowShellCommands = true;
    configuration.mcpExecutablePath = "/opt/kelo-mcp";
    configuration.mcpEnvironment = {{"KELO_TASK_ID", "t1"}, {"KELO_RELAY_URL", "https://relay.example/"}};
    configuration.privateSlackContext = true;
    return configuration;
}

// Only the seven required keys: the four optional members take their defaults.
TEST(AgentConfigurationTest, ReadsWithOnlyRequiredKeys) {
    const auto configuration = json::decode<AgentConfiguration>(std::string_view(requiredOnly));
    EXPECT_EQ(configuration.provider, AgentProvider::claude);
    EXPECT_EQ(configuration.executablePath, "/usr/local/bin/claude");
    EXPECT_EQ(configuration.workingDirectory, "/work");
    EXPECT_EQ(configuration.contextMode, AgentContextMode::dedicated);
    EXPECT_EQ(configuration.sourceSessionID, std::nullopt);
    EXPECT_TRUE(configuration.allowFileWrites);
    EXPECT_FALSE(configuration.allowShellCommands);
    EXPECT_EQ(configuration.mcpExecutablePath, std::nullopt);
    EXPECT_TRUE(configuration.mcpEnvironment.empty());
    EXPECT_TRUE(configuration.persona == AgentPersona{});
    EXPECT_FALSE(configuration.privateSlackContext);
}

// Null optional members read as absent or default; unknown keys are ignored.
TEST(AgentConfigurationTest, NullOptionalsAndUnknownKeys) {
    for (const auto& key : {"sourceSessionID", "mcpExecutablePath", "persona", "privateSlackContext"}) {
        const auto configuration = json::decode<AgentConfiguration>(std::string_view(withMember(key, "null")));
        EXPECT_TRUE(configuration == json::decode<AgentConfiguration>(std::string_view(requiredOnly))) << key;
    }
    const auto extra = json::decode<AgentConfiguration>(std::string_view(withMember("somethingNew", R"([1, 2])")));
    EXPECT_TRUE(extra == json::decode<AgentConfiguration>(std::string_view(requiredOnly)));
}

// Missing or mistyped required members, and mistyped optional ones, fail the read.
TEST(AgentConfigurationTest, RefusesMissingAndMistypedMembers) {
    const std::string cases[] = {
        "[]",
        without("provider"),
        without("executablePath"),
        without("contextMode"),
        without("allowShellCommands"),
        without("mcpEnvironment"),
        withMember("provider", R"("Codex")"),
        withMember("provider", R"("claude-code")"),
        withMember("contextMode", R"("existing_session")"),
        withMember("workingDirectory", "null"),
        withMember("allowFileWrites", R"("true")"),
        withMember("mcpEnvironment", "null"),
        withMember("mcpEnvironment", R"({"KELO_TASK_ID": 12})"),
        withMember("mcpEnvironment", R"([])"),
        withMember("sourceSessionID", "5"),
        withMember("mcpExecutablePath", "true"),
        withMember("persona", R"("default")"),
        withMember("persona", R"({"name": 7})"),
        withMember("privateSlackContext", R"("yes")"),
    };
    for (const auto& text : cases) {
        EXPECT_THROW((void)json::decode<AgentConfiguration>(std::string_view(text)), JSONReadError) << text;
    }
    const auto map = json::decode<AgentConfiguration>(std::string_view(withMember("mcpEnvironment", R"({"A": "1"})")));
    EXPECT_EQ(map.mcpEnvironment, (Environment{{"A", "1"}}));
}

// Absent optionals are left out, never null; the rest is always written, and a full
// configuration reads back equal (its persona normalised on the way).
TEST(AgentConfigurationTest, Writing) {
    AgentConfiguration bare = json::decode<AgentConfiguration>(std::string_view(requiredOnly));
    const JSONValue written = JSONValue::parse(json::encode(bare));
    std::vector<std::string> keys;
    for (const auto& [key, value] : *written.object()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"allowFileWrites", "allowShellCommands", "contextMode", "executablePath",
                                              "mcpEnvironment", "persona", "privateSlackContext", "provider",
                                              "workingDirectory"}));
    EXPECT_EQ(*written.member("privateSlackContext"), JSONValue(false));
    EXPECT_EQ(*written.member("mcpEnvironment"), JSONValue(JSONObject{}));
    EXPECT_EQ(*written.member("provider"), JSONValue("claude"));

    AgentConfiguration full = sample();
    full.persona.name = std::string(50, 'n');
    const auto text = json::encode(full);
    EXPECT_EQ(*JSONValue::parse(text).member("persona")->member("name"), JSONValue(std::string(40, 'n')));
    const auto back = json::decode<AgentConfiguration>(std::string_view(text));
    AgentConfiguration expected = full;
    expected.persona.name = std::string(40, 'n');
    EXPECT_TRUE(back == expected);
    EXPECT_FALSE(back == full);  // construction kept the 50-character name
}

// Equality looks at every member, the environment map by its entries.
TEST(AgentConfigurationTest, EqualityMemberByMember) {
    const AgentConfiguration base = sample();
    EXPECT_TRUE(base == sample());
    std::vector<AgentConfiguration> changed(6, base);
    changed[0].sourceSessionID.reset();
    changed[1].mcpExecutablePath = "";
    changed[2].mcpEnvironment["KELO_TASK_ID"] = "t2";
    changed[3].persona.tint = "ocean";
    changed[4].privateSlackContext = false;
    changed[5].contextMode = AgentContextMode::dedicated;
    for (std::size_t i = 0; i < changed.size(); ++i) EXPECT_FALSE(changed[i] == base) << i;
}

// A scratch folder tree plus PATH and HOME set for the duration of one search.
class ExecutableSearch {
public:
    ExecutableSearch() {
        char pattern[] = "/tmp/kelo-search-XXXXXX";
        root_ = ::mkdtemp(pattern);
        remember("PATH");
        remember("HOME");
        ::setenv("HOME", (root_ / "home").c_str(), 1);
    }
    ~ExecutableSearch() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    [[nodiscard]] std::string dir(const std::string& name) const {
        fs::create_directories(root_ / name);
        return (root_ / name).string();
    }
    void file(const std::string& path, bool executable) const {
        fs::create_directories((root_ / path).parent_path());
        std::ofstream(root_ / path) << "#!/bin/sh\n";
        fs::permissions(root_ / path, executable ? fs::perms(0755) : fs::perms(0644));
    }
    [[nodiscard]] std::string at(const std::string& path) const { return (root_ / path).string(); }
    static void setPath(const std::optional<std::string>& value) {
        if (value) {
            ::setenv("PATH", value->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }

private:
    void remember(const char* name) {
        const char* value = std::getenv(name);
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

    fs::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The candidates, in order: PATH pieces (empty ones dropped), the home folder's
// .local/bin, the fixed folders, then for Codex the two application paths.
TEST(AgentConfigurationTest, ExecutableCandidatesInOrder) {
    const std::vector<std::string> fixed{"/opt/homebrew/bin/claude", "/usr/local/bin/claude", "/usr/bin/claude"};
    auto claude = AgentConfiguration::executableCandidates(AgentProvider::claude, "/one::/two/:", "/home/me");
    std::vector<std::string> expected{"/one/claude", "/two/claude", "/home/me/.local/bin/claude"};
    expected.insert(expected.end(), fixed.begin(), fixed.end());
    EXPECT_EQ(claude, expected);

    const auto codex = AgentConfiguration::executableCandidates(AgentProvider::codex, std::nullopt, "/home/me/");
    EXPECT_EQ(codex, (std::vector<std::string>{
                         "/home/me/.local/bin/codex", "/opt/homebrew/bin/codex", "/usr/local/bin/codex",
                         "/usr/bin/codex",
                         "/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex",
                         "/Applications/Codex.app/Contents/Resources/codex"}));

    // A relative piece is taken from the current folder; "~" stays as it is.
    const auto here = fs::current_path().string();
    const auto relative = AgentConfiguration::executableCandidates(AgentProvider::claude, "bin:~/x", "/h");
    EXPECT_EQ(relative[0], here + "/bin/claude");
    EXPECT_EQ(relative[1], here + "/~/x/claude");
}

// The search returns the first candidate that is an executable file.
TEST(AgentConfigurationTest, FindExecutableOverFolders) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, bool>> files;  // path under the scratch root, executable
        std::vector<std::string> folders;                  // directories to create
        std::optional<std::string> path;                   // PATH, with {root} for the scratch root
        AgentProvider provider;
        std::optional<std::string> expected;               // under the scratch root
    };
    const Case cases[] = {
        {"first PATH piece wins", {{"a/codex", true}, {"b/codex", true}}, {}, "{root}/a:{root}/b",
         AgentProvider::codex, "a/codex"},
        {"empty pieces skipped", {{"b/claude", true}}, {"a"}, ":{root}/a::{root}/b:", AgentProvider::claude,
         "b/claude"},
        {"not executable passed over", {{"a/codex", false}, {"b/codex", true}}, {}, "{root}/a:{root}/b",
         AgentProvider::codex, "b/codex"},
        {"a folder is not a program", {{"b/codex", true}}, {"a/codex"}, "{root}/a:{root}/b", AgentProvider::codex,
         "b/codex"},
        {"home .local/bin after PATH", {{"home/.local/bin/claude", true}}, {"a"}, "{root}/a",
         AgentProvider::claude, "home/.local/bin/claude"},
        {"PATH unset still searches home", {{"home/.local/bin/claude", true}}, {}, std::nullopt,
         AgentProvider::claude, "home/.local/bin/claude"},
        {"other program's name does not count", {{"a/codex", true}}, {}, "{root}/a", AgentProvider::claude,
         std::nullopt},
        {"nothing anywhere", {}, {"a"}, "{root}/a", AgentProvider::codex, std::nullopt},
    };
    for (const auto& c : cases) {
        ExecutableSearch search;
        for (const auto& [path, executable] : c.files) search.file(path, executable);
        for (const auto& folder : c.folders) (void)search.dir(folder);
        std::optional<std::string> path = c.path;
        if (path) {
            const std::string root = search.at("");
            for (auto at = path->find("{root}"); at != std::string::npos; at = path->find("{root}")) {
                path->replace(at, 6, root.substr(0, root.size() - 1));
            }
        }
        ExecutableSearch::setPath(path);
        const auto found = AgentConfiguration::findExecutable(AgentProvider(c.provider));
        if (c.expected) {
            EXPECT_EQ(found, search.at(*c.expected)) << c.name;
        } else {
            EXPECT_EQ(found, std::nullopt) << c.name;
        }
    }
}

}  // namespace
}  // namespace kelo
