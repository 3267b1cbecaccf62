// AgentConfiguration: the settings of one local agent, and the search for its program.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kelo/json/RecordCoding.hpp"
#include "kelo/models/AgentPersona.hpp"
#include "kelo/platform/Environment.hpp"
#include "kelo/runtime/AgentContextMode.hpp"
#include "kelo/runtime/AgentProvider.hpp"

namespace kelo {
namespace json {

/// A map of names to texts as a JSON object whose every member is a string.
template <>
struct Coding<Environment> {
    static void read(Node&& node, Environment& out);
    static void write(const Environment& value, std::string& out);
    static JSONValue value(const Environment& value);
};

}  // namespace json

/// One local agent: which program runs from where, in which folder and context, what it
/// may do, whether it gets the tool server (and with which environment), its persona, and
/// whether the run is a private Slack search session. Stored by the desktop side in its
/// JSON form; construction stores the values unchanged (the persona is not normalised).
///
/// JSON: `provider`, `executablePath`, `workingDirectory`, `contextMode`,
/// `allowFileWrites`, `allowShellCommands` and `mcpEnvironment` (every value a string) are
/// required; `sourceSessionID` and `mcpExecutablePath` are left out when absent; a
/// missing or null `persona` reads as the default persona and `privateSlackContext` as
/// false. A present optional member of the wrong type fails the read.
struct AgentConfiguration {
    AgentProvider provider = AgentProvider::codex;
    /// Absolute path of the program; empty: the runner finds it with findExecutable().
    std::string executablePath;
    /// The context folder the program runs in.
    std::string workingDirectory;
    AgentContextMode contextMode = AgentContextMode::dedicated;
    /// The session to branch from when `contextMode` is existingSession.
    std::optional<std::string> sourceSessionID;
    bool allowFileWrites = false;
    bool allowShellCommands = false;
    /// The kelo-mcp executable; absent means no tool server (present even when empty).
    std::optional<std::string> mcpExecutablePath;
    /// Variables for the program and its tool server (the KELO_* variables).
    Environment mcpEnvironment;
    AgentPersona persona;
    bool privateSlackContext = false;

    friend bool operator==(const AgentConfiguration&, const AgentConfiguration&) = default;

    static constexpr auto jsonFields() {
        using C = AgentConfiguration;
        return std::tuple{
            json::requiredField<json::StrictRawValueCoding<AgentProvider>>("provider", &C::provider),
            json::requiredField("executablePath", &C::executablePath),
            json::requiredField("workingDirectory", &C::workingDirectory),
            json::requiredField<json::StrictRawValueCoding<AgentContextMode>>("contextMode", &C::contextMode),
            json::optionalField("sourceSessionID", &C::sourceSessionID),
            json::requiredField("allowFileWrites", &C::allowFileWrites),
            json::requiredField("allowShellCommands", &C::allowShellCommands),
            json::optionalField("mcpExecutablePath", &C::mcpExecutablePath),
            json::requiredField("mcpEnvironment", &C::mcpEnvironment),
            json::defaultedField("persona", &C::persona),
            json::defaultedField("privateSlackContext", &C::privateSlackContext),
        };
    }

    /// The installed program of `provider`: the first candidate of executableCandidates()
    /// (with this process's PATH and the user's home directory) that is a file this user
    /// may execute, or nothing.
    [[nodiscard]] static std::optional<std::string> findExecutable(AgentProvider provider);

    /// Where the program of `provider` is looked for, in order: each non-empty piece of
    /// `path` (a relative one taken from the current directory, "~" not expanded), then
    /// `homeDirectory`/.local/bin, /opt/homebrew/bin, /usr/local/bin and /usr/bin, each with
    /// "codex" or "claude" appended; for Codex then the two application bundles' paths.
    /// Duplicates stay.
    [[nodiscard]] static std::vector<std::string> executableCandidates(AgentProvider provider,
                                                                       const std::optional<std::string>& path,
                                                                       std::string_view homeDirectory);
};

/// Whether `path` names a program this user may run: a regular file (links followed) with
/// execute permission for the effective user. A folder is not a program.
[[nodiscard]] bool isExecutableFile(const std::string& path);

/// The user's home directory: HOME when set and not empty, else the password database's.
[[nodiscard]] std::string userHomeDirectory();

}  // namespace kelo
