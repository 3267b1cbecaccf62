// kelo-mcp's speed and memory: start-up, a pipeline of pings, a 1 GiB line, and JSON
// reading and writing. Prints its figures; pass --quick for a shorter run.
#include "kelo/json/JSONValue.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    double seconds = 0;
    long peakKiB = 0;
    std::size_t outputBytes = 0;
    std::string firstLine;
};

/// Runs kelo-mcp, feeding `chunk` `repeat` times then `tail`, draining its output.
Run runServer(const std::string& chunk, std::size_t repeat, const std::string& tail) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string path = KELO_MCP_PATH;
    char* argv[] = {path.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    const auto start = Clock::now();
    if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    Run run;
    std::size_t sentChunks = 0, offset = 0;
    bool tailSent = false;
    char buffer[1 << 16];
    int inputFd = in[1];
    for (;;) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {inputFd, POLLOUT, 0}};
        ::poll(fds, inputFd >= 0 ? 2 : 1, -1);
        if (fds[0].revents) {
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            if (run.firstLine.empty()) run.firstLine.assign(buffer, std::strcspn(buffer, "\n") < static_cast<std::size_t>(n) ? std::strcspn(buffer, "\n") : static_cast<std::size_t>(n));
            run.outputBytes += static_cast<std::size_t>(n);
        }
        if (inputFd >= 0 && (fds[1].revents & POLLOUT)) {
            const std::string& current = sentChunks < repeat ? chunk : tail;
            const ssize_t n = ::write(inputFd, current.data() + offset, current.size() - offset);
            if (n > 0) offset += static_cast<std::size_t>(n);
            if (offset == current.size()) {
                offset = 0;
                if (sentChunks < repeat) {
                    ++sentChunks;
                } else {
                    tailSent = true;
                }
            }
            if (tailSent || (sentChunks == repeat && tail.empty())) {
                ::close(inputFd);
                inputFd = -1;
            }
        }
    }
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.peakKiB = usage.ru_maxrss;
    return run;
}

std::string sampleDocument(std::size_t bytes) {
    kelo::JSONArray items;
    std::size_t size = 0;
    for (int i = 0; size < bytes; ++i) {
        kelo::JSONValue item = kelo::JSONObject{{"id", "task-" + std::to_string(i)},
                                                {"title", "Review the quarterly numbers / caf\xC3\xA9 \"draft\""},
                                                {"priority", i % 7},
                                                {"score", i * 0.125},
                                                {"done", i % 2 == 0},
                                                {"tags", kelo::JSONArray{"a", "b", nullptr}}};
        size += item.encoded().size() + 1;
        items.push_back(std::move(item));
    }
    return kelo::JSONValue(std::move(items)).encoded();
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    ::signal(SIGPIPE, SIG_IGN);

    // Start, initialize, tools/list, end of input.
    const std::string session = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                                "\n"
                                R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                                "\n";
    const int startRuns = quick ? 5 : 50;
    double total = 0;
    for (int i = 0; i < startRuns; ++i) total += runServer(session, 1, "").seconds;
    std::printf("startup+initialize+tools/list+EOF: %.3f ms per run (target < 5 ms)\n", total / startRuns * 1000);

    // A pipeline of pings.
    const std::size_t pings = 100000;
    const std::string ping = R"({"jsonrpc":"2.0","id":12345,"method":"ping"})"
                             "\n";
    const Run pipeline = runServer(ping, pings, "");
    std::printf("ping pipeline: %zu requests in %.3f s = %.0f requests/s (target >= 200000), peak RSS %.2f MiB "
                "(target < 10 MiB), %zu reply bytes\n",
                pings, pipeline.seconds, pings / pipeline.seconds, pipeline.peakKiB / 1024.0, pipeline.outputBytes);

    // One line of 1 GiB (64 MiB with --quick).
    const std::string block(1 << 20, 'x');
    const std::size_t blocks = quick ? 64 : 1024;
    const Run huge = runServer(block, blocks, "\n");
    std::printf("single %zu MiB line: refused in %.3f s, peak RSS %.2f MiB (target < 10 MiB), reply %s\n", blocks,
                huge.seconds, huge.peakKiB / 1024.0, huge.firstLine.c_str());

    // Reading and writing a 1 MiB JSON document, with kelo-mcp's allocator settings.
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
    const std::string document = sampleDocument(1 << 20);
    const int rounds = quick ? 20 : 200;
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        auto value = kelo::JSONValue::parse(document);
        benchmark::DoNotOptimize(value);
    }
    const double readSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const kelo::JSONValue value = kelo::JSONValue::parse(document);
    std::string text;
    start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        text.clear();  // a writer that reuses its buffer, as a transport does
        value.encode(text);
        benchmark::DoNotOptimize(text);
    }
    const double writeSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double megabytes = static_cast<double>(document.size()) * rounds / 1e6;
    std::printf("JSON %zu-byte document: read %.0f MB/s, write %.0f MB/s (target >= 300 MB/s each)\n", document.size(),
                megabytes / readSeconds, megabytes / writeSeconds);
    return 0;
}
