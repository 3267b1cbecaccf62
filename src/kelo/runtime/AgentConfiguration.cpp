// Agent configuration: the environment map's JSON coding and the program search.
#include "kelo/runtime/AgentConfiguration.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelo {
namespace json {

void Coding<Environment>::read(Node&& node, Environment& out) {
    // The type is checked before `out` is cleared, so a non-object leaves `out` as it was; a later
    // non-string member throws with `out` partly filled.
    Node::Members* members = node.object();
    if (!members) throw RecordReadError::typeMismatch("an object", node);
    out.clear();
    for (auto& [name, value] : *members) {
        std::string* text = value.string();
        // The error names the offending member so the failing field can be found.
        if (!text) throw RecordReadError::typeMismatch("a string", value).inField(name);
        // A later duplicate of a name wins, as it does everywhere else a document is read.
        out.insert_or_assign(name, std::move(*text));
    }
}

void Coding<Environment>::write(const Environment& value, std::string& out) {
    // Members come out in the map's order; an empty map writes "{}".
    out.push_back('{');
    bool first = true;
    for (const auto& [name, text] : value) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, name);
        out.push_back(':');
        appendString(out, text);
    }
    out.push_back('}');
}

JSONValue Coding<Environment>::value(const Environment& value) {
    JSONObject object;
    for (const auto& [name, text] : value) object.emplace(name, Coding<std::string>::value(text));
    return JSONValue(std::move(object));
}

}  // namespace json

namespace {

// Fixed application-bundle locations, tried after every directory and only for Codex.
constexpr std::string_view codexApplicationPaths[] = {
    "/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex",
    "/Applications/Codex.app/Contents/Resources/codex",
};

// `directory` with `name` as its last component, one "/" between them.
std::string inDirectory(std::string directory, std::string_view name) {
    // For example "/home/u" with "x" gives "/home/u/x", "/opt/" gives "/opt/x", and an empty
    // directory gives "/x".
    if (directory.empty() || directory.back() != '/') directory.push_back('/');
    directory.append(name);
    return directory;
}

}  // namespace

bool isExecutableFile(const std::string& path) {
    // A folder passes the permission test too, but launching it fails.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    // AT_EACCESS tests with the effective user and group IDs rather than the real ones.
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string userHomeDirectory() {
    // An empty HOME is treated as unset.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system sets no limit, so 16384 bytes are used instead.
    std::vector<char> storage(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r can return 0 with `found` null when there is no entry, so both are checked.
    if (::getpwuid_r(::getuid(), &entry, storage.data(), storage.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    return "/";
}

std::vector<std::string> AgentConfiguration::executableCandidates(AgentProvider provider,
                                                                  const std::optional<std::string>& path,
                                                                  std::string_view homeDirectory) {
    const std::string_view name = provider == AgentProvider::codex ? "codex" : "claude";
    std::vector<std::string> directories;
    if (path) {
        std::string_view rest = *path;
        while (!rest.empty()) {
            // For example "/usr/bin::bin:" yields "/usr/bin" and "bin"; the trailing colon empties
            // `rest` and ends the loop.
            const auto colon = rest.find(':');
            const auto piece = rest.substr(0, colon);
            // An empty piece adds nothing; it is not read as the current directory.
            if (!piece.empty()) directories.emplace_back(piece);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    directories.push_back(inDirectory(std::string(homeDirectory), ".local/bin"));
    directories.emplace_back("/opt/homebrew/bin");
    directories.emplace_back("/usr/local/bin");
    directories.emplace_back("/usr/bin");

    std::error_code error;
    // If the current directory cannot be read, relative pieces stay relative rather than being
    // dropped.
    const std::filesystem::path here = std::filesystem::current_path(error);
    std::vector<std::string> candidates;
    // Two extra slots for the Codex application paths.
    candidates.reserve(directories.size() + 2);
    for (auto& directory : directories) {
        // `front()` is safe because empty pieces were skipped and every fixed directory is
        // non-empty.
        if (directory.front() != '/' && !error) directory = (here / directory).string();
        candidates.push_back(inDirectory(std::move(directory), name));
    }
    if (provider == AgentProvider::codex) {
        for (const auto application : codexApplicationPaths) candidates.emplace_back(application);
    }
    return candidates;
}

std::optional<std::string> AgentConfiguration::findExecutable(AgentProvider provider) {
    std::optional<std::string> path;
    if (const char* value = std::getenv("PATH")) path = value;
    for (auto& candidate : executableCandidates(provider, path, userHomeDirectory())) {
        // The first match in candidate order wins, so PATH entries take precedence over the fixed
        // directories and the bundles.
        if (isExecutableFile(candidate)) return std::move(candidate);
    }
    return std::nullopt;
}

}  // namespace kelo
