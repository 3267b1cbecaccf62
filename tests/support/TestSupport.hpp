// Helpers shared by the test programs: running kelo-mcp as a real child process.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelo::test {

using EnvironmentMap = std::map<std::string, std::string>;

/// The built kelo-mcp as a child with pipes on its three standard streams, for tests that
/// talk to it line by line.
class KeloMCPProcess {
public:
    explicit KeloMCPProcess(const EnvironmentMap& environment = {});
    ~KeloMCPProcess();
    KeloMCPProcess(const KeloMCPProcess&) = delete;
    KeloMCPProcess& operator=(const KeloMCPProcess&) = delete;

    /// Writes `text` whole to the child's standard input.
    void write(const std::string& text);
    /// Closes the child's standard input.
    void closeInput();
    /// The next line of standard output without its line feed, or nothing when the output
    /// ended or `timeout` passed.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    /// Waits for the exit and returns the status (-1 when killed by a signal); collects the
    /// rest of standard output and standard error.
    int wait();
    [[nodiscard]] const std::string& errors() const { return errors_; }
    [[nodiscard]] const std::string& pendingOutput() const { return output_; }

private:
    bool pump(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int input_ = -1;
    int outputFd_ = -1;
    int errorFd_ = -1;
    std::string output_;
    std::string errors_;
};

struct ProcessResult {
    std::string output;
    std::string errors;
    int exitStatus = -1;
};

/// Runs kelo-mcp with exactly `environment`, writes `input`, closes standard input and
/// collects everything until it exits.
ProcessResult runKeloMCP(const std::string& input, const EnvironmentMap& environment = {});

/// The lines of `text`, each without its line feed.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace kelo::test
