// AgentArguments: the command lines, configuration overrides, settings and instruction
// texts that fix what an agent program may do in one run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelo/runtime/AgentConfiguration.hpp"
#include "kelo/runtime/RuntimeJSON.hpp"

namespace kelo {

/// Pure builders: they read only the configuration (and, for Codex, the member names of the
/// program's own configuration), keep no state and cannot fail. JSON texts placed into
/// arguments are compact with "/" written "\/"; their member order is not fixed.
struct AgentArguments {
    /// Put before the persona's instructions in every run that is not a private Slack
    /// session: nine lines, each ended by a line feed, then an empty line.
    static const std::string_view agentInstructions;

    /// The whole instruction text of a private Slack session: four lines, no final line feed.
    static const std::string_view slackSessionInstructions;

    /// The instruction text of a run: the Slack session instructions alone in private Slack
    /// context, otherwise the agent instructions followed directly by the persona's
    /// runtime instructions. Claude Code's appended system prompt, Codex's developer
    /// instructions.
    [[nodiscard]] static std::string instructions(const AgentConfiguration& configuration);

    /// The arguments (after the program path) of the Codex app-server child.
    [[nodiscard]] static std::vector<std::string> codexArguments(const AgentConfiguration& configuration);

    /// The "config" parameter of Codex's thread requests. `inherited` is the "config" member
    /// of Codex's own "config/read" result (null when there was none); only its member
    /// names are used: every MCP server, app and plugin it names is switched off, every
    /// computer-use bundle denied, every browser origin given the deny-all policy. With a
    /// tool server configured, "kelo" is the one enabled and required MCP server.
    [[nodiscard]] static RuntimeJSON codexConfig(const AgentConfiguration& configuration, const RuntimeJSON& inherited);

    /// Claude Code's settings document for the run; `homeDirectory` is denied for reading.
    [[nodiscard]] static RuntimeJSON claudeSettings(const AgentConfiguration& configuration,
                                                    std::string_view homeDirectory);

    /// The whole command line of one Claude Code run (after the program path). The session
    /// to resume is `sessionID` when present and not empty; otherwise an existing session
    /// of the configuration is forked.
    [[nodiscard]] static std::vector<std::string> claudeArguments(std::string_view prompt,
                                                                  const AgentConfiguration& configuration,
                                                                  const std::optional<std::string>& sessionID);
};

}  // namespace kelo
