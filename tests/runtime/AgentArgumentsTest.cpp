// Tests of the agent programs' command lines, Codex overrides, Claude Code settings and
// instruction texts.
#include "kelo/runtime/AgentArguments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace kelo {
namespace {

using Strings = std::vector<std::string>;

AgentConfiguration configuration(AgentProvider provider) {
    AgentConfiguration value;
    value.provider = provider;
    value.executablePath = "/usr/local/bin/agent";
    value.workingDirectory = "/Users/me/project";
    return value;
}

RuntimeJSON parsed(const std::string& text) { return RuntimeJSON::parse(text); }

// Shell commands switch the one flag that differs on the Codex command line.
TEST(AgentArgumentsTest, CodexCommandLine) {
    for (const bool shell : {false, true}) {
        auto config = configuration(AgentProvider::codex);
        config.allowShellCommands = shell;
        EXPECT_EQ(AgentArguments::codexArguments(config),
                  (Strings{"app-server", "--listen", "stdio://", "-c",
                           shell ? "features.shell_tool=true" : "features.shell_tool=false", "-c",
                           "features.codex_hooks=false", "-c", "sandbox_workspace_write.network_access=false"}));
    }
}

// The overrides switch off by name everything the employee's own Codex configuration
// holds, whatever shape that configuration has.
TEST(AgentArgumentsTest, CodexConfigOverInheritedConfigurations) {
    const std::string fixedMembers = R"(
        "features.codex_hooks": false, "features.memories": false, "features.multi_agent": false,
        "sandbox_workspace_write.network_access": false,
        "shell_environment_policy.exclude": ["KELO_*"], "web_search": "disabled")";
    const std::string deny = R"({"access": "deny", "downloads": "deny", "uploads": "deny", "full_cdp_access": "deny"})";
    const std::string kelo = R"({"enabled": true, "command": "/opt/kelo-mcp", "args": [],
        "env_vars": ["KELO_MCP_TOKEN", "KELO_RELAY_URL"], "required": true, "default_tools_approval_mode": "auto"})";
    const std::string emptyRest = R"(
        "plugins": {}, "computer_use": {"default_app_access": "deny", "macos": {"bundle_ids": {}}},
        "browser_use": {"allow_history_access": false, "default_origin_policy": )" + deny + R"(, "origins": {}})";

    struct Case {
        const char* name;
        std::string inherited;
        bool toolServer;
        std::string expected;  // members beyond the fixed ones
    };
    const Case cases[] = {
        {"null", "null", false,
         R"("features.shell_tool": false, "apps": {"_default": {"enabled": false}}, "mcp_servers": {},)" + emptyRest},
        {"not an object", R"("macos")", true,
         R"("features.shell_tool": false, "apps": {"_default": {"enabled": false}}, "mcp_servers": {"kelo": )" + kelo +
             "}," + emptyRest},
        {"empty object", "{}", false,
         R"("features.shell_tool": false, "apps": {"_default": {"enabled": false}}, "mcp_servers": {},)" + emptyRest},
        {"servers and apps", R"({"mcp_servers": {"a": {"command": "x"}, "kelo": {"command": "old"}},
             "apps": {"x": {"enabled": true}, "_default": {"enabled": true}}})",
         true,
         R"("features.shell_tool": false, "apps": {"x": {"enabled": false}, "_default": {"enabled": false}},
            "mcp_servers": {"a": {"enabled": false}, "kelo": )" +
             kelo + "}," + emptyRest},
        {"inherited kelo without a tool server stays off", R"({"mcp_servers": {"kelo": {"command": "old"}}})", false,
         R"("features.shell_tool": false, "apps": {"_default": {"enabled": false}},
            "mcp_servers": {"kelo": {"enabled": false}},)" + emptyRest},
        {"macos a string", R"({"computer_use": {"macos": "string"}, "plugins": {"p": 1, "q": null}})", false,
         R"("features.shell_tool": false, "apps": {"_default": {"enabled": false}}, "mcp_servers": {},
            "plugins": {"p": {"enabled": false}, "q": {"enabled": false}},
            "computer_use": {"default_app_access": "deny", "macos": {"bundle_ids": {}}},
            "browser_use": {"allow_history_access": false, "default_origin_policy": )" + deny + R"(, "origins": {}})"},
        {"bundles and origins", R"({"computer_use": {"macos": {"bundle_ids": {"com.a": "allow", "com.b": {}}}},
             "browser_use": {"origins": {"https://a.example": {"access": "allow"}}}, "apps": []})",
         false,
         R"("features.shell_tool": false, "apps": {"_default": {"enabled": false}}, "mcp_servers": {}, "plugins": {},
            "computer_use": {"default_app_access": "deny", "macos": {"bundle_ids": {"com.a": "deny", "com.b": "deny"}}},
            "browser_use": {"allow_history_access": false, "default_origin_policy": )" + deny + R"(,
                            "origins": {"https://a.example": )" + deny + "}}"},
    };
    for (const auto& c : cases) {
        auto config = configuration(AgentProvider::codex);
        if (c.toolServer) {
            config.mcpExecutablePath = "/opt/kelo-mcp";
            config.mcpEnvironment = {{"KELO_RELAY_URL", "https://relay"}, {"KELO_MCP_TOKEN", "t"}};
        }
        const auto expected = parsed("{" + c.expected + "," + fixedMembers + "}");
        const auto actual = AgentArguments::codexConfig(config, parsed(c.inherited));
        EXPECT_TRUE(actual == expected) << c.name << "\n" << actual.encodedString() << "\n" << expected.encodedString();
    }

    auto shell = configuration(AgentProvider::codex);
    shell.allowShellCommands = true;
    EXPECT_TRUE(AgentArguments::codexConfig(shell, nullptr)["features.shell_tool"] == RuntimeJSON(true));
}

// The tool server is told which variables to pass on: the environment's names, sorted by
// character code; an empty tool-server path still counts as a tool server.
TEST(AgentArgumentsTest, ToolServerEntry) {
    auto config = configuration(AgentProvider::codex);
    config.mcpExecutablePath = "";
    config.mcpEnvironment = {{"KELO_TASK_ID", "1"}, {"KELO_MCP_TOKEN", "2"}, {"KELO_RELAY_URL", "3"},
                             {"b_lower", "4"}, {"A", "5"}};
    const auto entry = AgentArguments::codexConfig(config, nullptr)["mcp_servers"]["kelo"];
    EXPECT_TRUE(entry["command"] == RuntimeJSON(""));
    EXPECT_TRUE(entry["env_vars"] ==
                parsed(R"(["A", "KELO_MCP_TOKEN", "KELO_RELAY_URL", "KELO_TASK_ID", "b_lower"])"));

    config.mcpEnvironment.clear();
    EXPECT_TRUE(AgentArguments::codexConfig(config, nullptr)["mcp_servers"]["kelo"]["env_vars"] ==
                RuntimeJSON(RuntimeJSON::Array{}));

    auto claude = configuration(AgentProvider::claude);
    claude.mcpExecutablePath = "";
    const auto arguments = AgentArguments::claudeArguments("hi", claude, std::nullopt);
    const auto at = std::find(arguments.begin(), arguments.end(), "--mcp-config");
    ASSERT_NE(at, arguments.end());
    EXPECT_TRUE(parsed(*(at + 1)) == parsed(R"({"mcpServers": {"kelo": {"command": "", "args": []}}})"));
}

// Claude Code's settings: sandboxed, no hooks or connectors, the home folder unreadable,
// writes denied everywhere unless allowed.
TEST(AgentArgumentsTest, ClaudeSettings) {
    auto config = configuration(AgentProvider::claude);
    const std::string expected = R"({"disableAllHooks": true, "disableClaudeAiConnectors": true,
        "permissions": {"blockReadsOutsideWorkingDirectories": true},
        "sandbox": {"enabled": true, "failIfUnavailable": true, "autoAllowBashIfSandboxed": false,
            "allowUnsandboxedCommands": false,
            "filesystem": {"denyWrite": DENY, "denyRead": ["/Users/me"], "allowRead": ["/Users/me/project"]},
            "network": {"allowedDomains": [], "allowLocalBinding": false}}})";
    for (const bool writes : {false, true}) {
        config.allowFileWrites = writes;
        std::string text = expected;
        text.replace(text.find("DENY"), 4, writes ? "[]" : R"(["/"])");
        EXPECT_TRUE(AgentArguments::claudeSettings(config, "/Users/me") == parsed(text)) << writes;
    }
}

// The counted command lines of Claude Code runs. The JSON arguments are compared as values
// (their member order is free) and must be compact with "/" escaped.
TEST(AgentArgumentsTest, ClaudeCommandLines) {
    ::setenv("HOME", "/Users/me", 1);
    const std::string keloServer = R"({"mcpServers": {"kelo": {"command": "/opt/kelo/kelo-mcp", "args": []}}})";
    struct Case {
        const char* name;
        bool writes;
        bool shell;
        bool toolServer;
        bool privateSlack;
        Strings tail;  // after "--append-system-prompt" and its text; "MCP" marks the MCP configuration
        std::string tools;
        std::string allowedTools;
    };
    const Case cases[] = {
        {"reads only, no tool server", false, false, false, false,
         {"--system-prompt-snapshot", "off", "--mcp-config", R"({"mcpServers":{}})", "--permission-prompts", "none"},
         "Read,Glob,Grep", "Read,Glob,Grep"},
        {"writes, shell and a tool server", true, true, true, false,
         {"--system-prompt-snapshot", "off", "--mcp-config", "MCP", "--permission-prompt-tool",
          "mcp__kelo__kelo_approve"},
         "Read,Glob,Grep,Edit,Write,NotebookEdit,Bash", "Read,Glob,Grep,Edit,Write,NotebookEdit,Bash,mcp__kelo__*"},
        {"private Slack context with a tool server", false, false, true, true,
         {"--system-prompt-snapshot", "off", "--no-session-persistence", "--mcp-config", "MCP", "--permission-prompts",
          "none"},
         "", "mcp__kelo__slack_search"},
        {"private Slack context without a tool server", false, false, false, true,
         {"--system-prompt-snapshot", "off", "--no-session-persistence", "--mcp-config", R"({"mcpServers":{}})",
          "--permission-prompts", "none"},
         "", ""},
    };
    for (const auto& c : cases) {
        auto config = configuration(AgentProvider::claude);
        config.allowFileWrites = c.writes;
        config.allowShellCommands = c.shell;
        config.privateSlackContext = c.privateSlack;
        if (c.toolServer) config.mcpExecutablePath = "/opt/kelo/kelo-mcp";
        // A session is given to every run; only a private run leaves it out.
        const auto arguments = AgentArguments::claudeArguments("Summarise a/b", config, "session-7");
        Strings head{"-p", "Summarise a/b", "--output-format", "stream-json", "--verbose",
                     "--include-partial-messages", "--restricted", "--strict-mcp-config", "--permission-mode",
                     "default", "--tools", c.tools, "--allowedTools", c.allowedTools, "--settings"};
        ASSERT_GE(arguments.size(), head.size() + 3 + c.tail.size()) << c.name;
        EXPECT_EQ(Strings(arguments.begin(), arguments.begin() + 15), head) << c.name;
        const auto& settings = arguments[15];
        EXPECT_EQ(settings.find(' '), std::string::npos) << c.name;
        EXPECT_NE(settings.find(R"(["\/Users\/me"])"), std::string::npos) << c.name;
        EXPECT_TRUE(parsed(settings) == AgentArguments::claudeSettings(config, "/Users/me")) << c.name;
        EXPECT_EQ(arguments[16], "--append-system-prompt") << c.name;
        EXPECT_EQ(arguments[17], AgentArguments::instructions(config)) << c.name;

        Strings tail(arguments.begin() + 18, arguments.end());
        if (!c.privateSlack) {
            ASSERT_GE(tail.size(), 4u) << c.name;
            EXPECT_EQ(tail[2], "--resume") << c.name;
            EXPECT_EQ(tail[3], "session-7") << c.name;
            tail.erase(tail.begin() + 2, tail.begin() + 4);
        }
        ASSERT_EQ(tail.size(), c.tail.size()) << c.name;
        for (std::size_t i = 0; i < tail.size(); ++i) {
            if (c.tail[i] == "MCP") {
                EXPECT_TRUE(parsed(tail[i]) == parsed(keloServer)) << c.name;
                EXPECT_NE(tail[i].find(R"("\/opt\/kelo\/kelo-mcp")"), std::string::npos) << c.name;
            } else {
                EXPECT_EQ(tail[i], c.tail[i]) << c.name << " at " << i;
            }
        }
    }

    // Dedicated, no session, reads only, no tool server: exactly 24 arguments.
    EXPECT_EQ(AgentArguments::claudeArguments("p", configuration(AgentProvider::claude), std::nullopt).size(), 24u);
}

// Which session a Claude Code run resumes or forks: the first rule that applies.
TEST(AgentArgumentsTest, ClaudeSessionArguments) {
    struct Case {
        const char* name;
        std::optional<std::string> sessionID;
        AgentContextMode mode;
        std::optional<std::string> source;
        Strings expected;
    };
    const Case cases[] = {
        {"nothing", std::nullopt, AgentContextMode::dedicated, std::nullopt, {}},
        {"empty session is no session", "", AgentContextMode::dedicated, "s", {}},
        {"resume", "abc", AgentContextMode::dedicated, std::nullopt, {"--resume", "abc"}},
        {"session wins over source", "abc", AgentContextMode::existingSession, "src", {"--resume", "abc"}},
        {"fork the source", std::nullopt, AgentContextMode::existingSession, "src",
         {"--resume", "src", "--fork-session"}},
        {"empty session forks the source", "", AgentContextMode::existingSession, "src",
         {"--resume", "src", "--fork-session"}},
        {"blank source still forks", std::nullopt, AgentContextMode::existingSession, " ",
         {"--resume", " ", "--fork-session"}},
        {"existing mode without source", std::nullopt, AgentContextMode::existingSession, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        auto config = configuration(AgentProvider::claude);
        config.contextMode = c.mode;
        config.sourceSessionID = c.source;
        const auto arguments = AgentArguments::claudeArguments("p", config, c.sessionID);
        ASSERT_EQ(arguments.size(), 24u + c.expected.size()) << c.name;
        EXPECT_EQ(Strings(arguments.begin() + 20, arguments.begin() + 20 + static_cast<long>(c.expected.size())),
                  c.expected)
            << c.name;
    }
}

// The fixed texts: the agent instructions end in an empty line and come before the
// persona's; a private Slack session gets its own text alone, with no final line feed.
TEST(AgentArgumentsTest, InstructionTexts) {
    const auto agent = AgentArguments::agentInstructions;
    EXPECT_EQ(std::count(agent.begin(), agent.end(), '\n'), 10);
    EXPECT_TRUE(agent.starts_with("You are this employee's personal agent connected through Kelo."));
    EXPECT_TRUE(agent.ends_with("reference its task ID.\n\n"));
    const auto slack = AgentArguments::slackSessionInstructions;
    EXPECT_EQ(std::count(slack.begin(), slack.end(), '\n'), 3);
    EXPECT_TRUE(slack.starts_with("This is a nonpersistent, read-only Slack session for the signed-in employee.\n"));
    EXPECT_TRUE(slack.ends_with("Do not share, delegate, use other tools, or write files."));
    for (const auto text : {agent, slack}) {
        EXPECT_EQ(text.find(" \n"), std::string_view::npos);
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    }
    EXPECT_EQ(agent.size(), 835u);
    EXPECT_EQ(slack.size(), 360u);

    auto config = configuration(AgentProvider::claude);
    config.persona.name = "Ada";
    EXPECT_EQ(AgentArguments::instructions(config), std::string(agent) + config.persona.runtimeInstructions());
    config.privateSlackContext = true;
    EXPECT_EQ(AgentArguments::instructions(config), std::string(slack));
}

}  // namespace
}  // namespace kelo
