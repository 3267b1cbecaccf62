// fake_codex: stands in for the Codex program in app-server mode in the runner's tests.
//
// It reads one JSON message per line from standard input on a thread of its own and logs
// each as "recv LINE" (with "\/" written "/") the moment it arrives ("input closed" at the end), and meanwhile plays
// a script whose path is in FAKE_CODEX_SCRIPT, one command per line:
//   handshake          expect initialize and reply; expect initialized and write a status
//                      notification; expect account/read and reply with an API-key account
//   expect METHOD      waits for the next message whose "method" is METHOD (skipping others)
//                      and remembers its "id"; exits with status 3 if the input ends first
//   reply JSON         writes {"id": the remembered id, "result": JSON}
//   error JSON         writes {"id": the remembered id, "error": JSON}
//   line TEXT          writes TEXT and a line feed; "$ID" in TEXT becomes the remembered id
//                      as received (a JSON string or number), "$NUM" the same without quotes
//   await TEXT         waits for a received line that contains TEXT
//   sleep MS           sleeps MS milliseconds
//   pause-input        stops reading standard input (after the read under way), so that
//                      the runner's writes back up; "resume-input" reads on
//   wait-file PATH     waits until PATH exists
//   spawn COMMAND      starts /bin/sh -c COMMAND in the background, as a command of the
//                      agent's would run, and logs "spawned PID"
//   ignore SIGNAL      ignores INT or TERM from now on (the default is to log and exit)
//   close-output       closes standard output
//   hold               waits for a signal
//   exit STATUS        logs "exit STATUS" and exits with STATUS (a crash, for the runner)
// At the end of the script it waits for the end of its input, as the real program does,
// and exits with status 0. On SIGINT or SIGTERM it logs "signal INT" or "signal TERM" and
// exits with 128 + the signal number.
//
// FAKE_CODEX_RECORD names a file that receives, at start, a JSON object with the arguments
// ("arguments"), the environment ("environment") and the working folder ("cwd").
// FAKE_CODEX_LOG names a file to which the events above are appended, one per line.
#include "FakeAgent.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// A minimal reader of one JSON text: enough to find the raw text of a top-level member.
struct Scanner {
    const std::string& text;
    std::size_t at = 0;

    void space() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    }
    bool string() {
        if (at >= text.size() || text[at] != '"') return false;
        for (++at; at < text.size(); ++at) {
            if (text[at] == '\\') {
                ++at;
            } else if (text[at] == '"') {
                ++at;
                return true;
            }
        }
        return false;
    }
    bool value() {
        space();
        if (at >= text.size()) return false;
        const char c = text[at];
        if (c == '"') return string();
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++at;
            space();
            if (at < text.size() && text[at] == close) {
                ++at;
                return true;
            }
            for (;;) {
                if (c == '{') {
                    space();
                    if (!string()) return false;
                    space();
                    if (at >= text.size() || text[at] != ':') return false;
                    ++at;
                }
                if (!value()) return false;
                space();
                if (at >= text.size()) return false;
                if (text[at] == close) {
                    ++at;
                    return true;
                }
                if (text[at] != ',') return false;
                ++at;
            }
        }
        while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' && text[at] != ' ') ++at;
        return true;
    }
};

/// The raw JSON text of the top-level member `key` of the object in `line`, or nothing.
std::optional<std::string> member(const std::string& line, const std::string& key) {
    Scanner scanner{line};
    scanner.space();
    if (scanner.at >= line.size() || line[scanner.at] != '{') return std::nullopt;
    ++scanner.at;
    const std::string quoted = "\"" + key + "\"";
    for (;;) {
        scanner.space();
        const std::size_t nameStart = scanner.at;
        if (!scanner.string()) return std::nullopt;
        const std::string name = line.substr(nameStart, scanner.at - nameStart);
        scanner.space();
        if (scanner.at >= line.size() || line[scanner.at] != ':') return std::nullopt;
        ++scanner.at;
        scanner.space();
        const std::size_t valueStart = scanner.at;
        if (!scanner.value()) return std::nullopt;
        if (name == quoted) return line.substr(valueStart, scanner.at - valueStart);
        scanner.space();
        if (scanner.at >= line.size() || line[scanner.at] != ',') return std::nullopt;
        ++scanner.at;
    }
}

// What the input thread hands to the script.
std::mutex inputMutex;
std::condition_variable inputChanged;
std::deque<std::string> received;
bool inputEnded = false;
bool inputPaused = false;

/// `line` with every "\/" written as "/": the same JSON, and easier to match and to read.
std::string unescapedSlashes(const std::string& line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t at = 0; at < line.size(); ++at) {
        if (line[at] == '\\' && at + 1 < line.size()) {
            if (line[at + 1] != '/') out += line[at];
            out += line[++at];
        } else {
            out += line[at];
        }
    }
    return out;
}

void readInput() {
    std::string pending;
    char chunk[4096];
    for (;;) {
        {
            std::unique_lock lock(inputMutex);
            inputChanged.wait(lock, [] { return !inputPaused; });
        }
        const ssize_t count = ::read(0, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(count));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            std::string line = unescapedSlashes(pending.substr(0, end));
            pending.erase(0, end + 1);
            if (line.empty()) continue;
            logEvent("recv " + line);
            std::lock_guard lock(inputMutex);
            received.push_back(std::move(line));
            inputChanged.notify_all();
        }
    }
    logEvent("input closed");
    std::lock_guard lock(inputMutex);
    inputEnded = true;
    inputChanged.notify_all();
}

/// The next received line that `matches`, dropping the lines before it; nothing at the end of input.
template <class Match>
std::optional<std::string> nextReceived(Match matches) {
    std::unique_lock lock(inputMutex);
    for (;;) {
        while (!received.empty()) {
            std::string line = std::move(received.front());
            received.pop_front();
            if (matches(line)) return line;
        }
        if (inputEnded) return std::nullopt;
        inputChanged.wait(lock);
    }
}

std::string rememberedID = "null";

void expect(const std::string& method) {
    const std::string quoted = jsonString(method);
    const auto line = nextReceived([&](const std::string& text) { return member(text, "method") == quoted; });
    if (!line) {
        logEvent("input ended while expecting " + method);
        ::_exit(3);
    }
    rememberedID = member(*line, "id").value_or("null");
}

void answer(const std::string& kind, const std::string& json) {
    writeAll(1, "{\"id\":" + rememberedID + ",\"" + kind + "\":" + json + "}\n");
}

std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string substituted(const std::string& text) {
    std::string bare = rememberedID;
    if (bare.size() >= 2 && bare.front() == '"') bare = bare.substr(1, bare.size() - 2);
    return replacedAll(replacedAll(text, "$ID", rememberedID), "$NUM", bare);
}

int signalNumber(const std::string& name) { return name == "INT" ? SIGINT : name == "TERM" ? SIGTERM : 0; }

void pauseInput(bool paused) {
    std::lock_guard lock(inputMutex);
    inputPaused = paused;
    inputChanged.notify_all();
}

void spawnCommand(const std::string& command) {
    const char* shell = "/bin/sh";
    std::string flag = "-c";
    std::string text = command;
    char* argv[] = {const_cast<char*>(shell), flag.data(), text.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, shell, nullptr, nullptr, argv, environ) == 0) {
        logEvent("spawned " + std::to_string(pid));
    } else {
        logEvent("spawn failed");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* scriptPath = startFakeAgent("FAKE_CODEX", argc, argv);
    if (!scriptPath) {
        std::fputs("fake_codex: FAKE_CODEX_SCRIPT is not set\n", stderr);
        return 2;
    }
    std::thread(readInput).detach();

    std::ifstream script(scriptPath);
    std::string command;
    while (std::getline(script, command)) {
        const auto space = command.find(' ');
        const std::string verb = command.substr(0, space);
        const std::string argument = space == std::string::npos ? "" : command.substr(space + 1);
        if (verb == "handshake") {
            // As Codex 0.177.3 answers with an API key in its home.
            expect("initialize");
            answer("result", R"({"userAgent":"fake_codex/0.177.3","codexHome":"/nonexistent",)"
                             R"("platformFamily":"unix","platformOs":"linux"})");
            expect("initialized");
            writeAll(1, R"({"method":"remoteControl/status/changed","params":{"status":"disabled"},)"
                        R"("emittedAtMs":1797482369698})" "\n");
            expect("account/read");
            answer("result", R"({"account":{"type":"apiKey"},"userId":null,"requiresOpenaiAuth":true,)"
                             R"("workspaceRouting":null})");
        } else if (verb == "expect") {
            expect(argument);
        } else if (verb == "reply") {
            answer("result", argument);
        } else if (verb == "error") {
            answer("error", argument);
        } else if (verb == "line") {
            writeAll(1, substituted(argument) + "\n");
        } else if (verb == "await") {
            if (!nextReceived([&](const std::string& text) { return text.find(argument) != std::string::npos; })) {
                logEvent("input ended while awaiting " + argument);
                ::_exit(3);
            }
        } else if (verb == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argument.c_str())));
        } else if (verb == "pause-input" || verb == "resume-input") {
            pauseInput(verb == "pause-input");
        } else if (verb == "wait-file") {
            while (::access(argument.c_str(), F_OK) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else if (verb == "spawn") {
            spawnCommand(argument);
        } else if (verb == "ignore") {
            ::signal(signalNumber(argument), SIG_IGN);
        } else if (verb == "close-output") {
            ::close(1);
        } else if (verb == "hold") {
            for (;;) ::pause();
        } else if (verb == "exit") {
            logEvent("exit " + argument);
            ::_exit(std::atoi(argument.c_str()));
        }
    }
    {
        std::unique_lock lock(inputMutex);
        inputChanged.wait(lock, [] { return inputEnded; });
    }
    ::_exit(0);
}
