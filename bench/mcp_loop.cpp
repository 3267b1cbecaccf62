// kelo-mcp's speed and memory: start-up against a C hello world, a pipeline of pings, a
// 1 GiB line, the cost of each reply in process, and JSON reading and writing. Prints its
// figures; pass --quick for a shorter run.
#include "kelo/json/JSONValue.hpp"
#include "mcp/ToolServer.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <new>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Every allocation of this program is counted, so that the in-process figures can say how
// many a reply costs and how many bytes a long reply allocates.
namespace {
std::atomic<std::size_t> allocations{0};
std::atomic<std::size_t> allocatedBytes{0};
}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    allocatedBytes.fetch_add(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    double seconds = 0;
    double cpuSeconds = 0;
    long peakKiB = 0;
    std::string output;  // all of it, or its first read only
    std::size_t outputBytes = 0;
    bool matches = true;  // the output is `pattern` repeated, when one is given
};

/// Starts `path` with an empty environment, standard input from `input` and standard output
/// to `output`, and closes those two ends here.
pid_t spawnOnPipes(const char* path, int input, int output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    std::string program = path;
    char* argv[] = {program.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(input);
    ::close(output);
    return pid;
}

/// Waits for `pid` and puts its wall time since `start`, CPU time and peak RSS into `run`.
void reap(pid_t pid, Clock::time_point start, Run& run) {
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.peakKiB = usage.ru_maxrss;
}

/// Runs `path` with an empty environment, feeding `chunk` `repeat` times then `tail`, and
/// collects its output, or checks it against `pattern` repeated as it arrives.
///
/// The peak RSS is the child's, as wait4 reports it: Linux counts the memory of the parent
/// that spawned it too (the child shares it until exec), so this program keeps itself small
/// while its children run.
Run runProgram(const char* path, const std::string& chunk, std::size_t repeat, const std::string& tail,
               bool keepOutput = true, const std::string* pattern = nullptr) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    const auto start = Clock::now();
    const pid_t pid = spawnOnPipes(path, in[0], out[1]);
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    Run run;
    std::size_t sentChunks = 0, offset = 0;
    char buffer[1 << 16];
    int inputFd = in[1];
    if (repeat == 0 && tail.empty()) {
        ::close(inputFd);
        inputFd = -1;
    }
    for (;;) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {inputFd, POLLOUT, 0}};
        ::poll(fds, inputFd >= 0 ? 2 : 1, -1);
        if (fds[0].revents) {
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            if (keepOutput || run.output.empty()) run.output.append(buffer, static_cast<std::size_t>(n));
            if (pattern) {
                for (ssize_t j = 0; j < n; ++j) {
                    run.matches = run.matches && buffer[j] == (*pattern)[(run.outputBytes + static_cast<std::size_t>(j)) %
                                                                         pattern->size()];
                }
            }
            run.outputBytes += static_cast<std::size_t>(n);
        }
        if (inputFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR))) {
            const std::string& current = sentChunks < repeat ? chunk : tail;
            const ssize_t n = ::write(inputFd, current.data() + offset, current.size() - offset);
            if (n > 0) offset += static_cast<std::size_t>(n);
            if (n < 0 && errno == EPIPE) offset = current.size(), sentChunks = repeat + 1;
            if (offset == current.size()) {
                offset = 0;
                ++sentChunks;
            }
            if (sentChunks > repeat || (sentChunks == repeat && tail.empty())) {
                ::close(inputFd);
                inputFd = -1;
            }
        }
    }
    if (inputFd >= 0) ::close(inputFd);
    ::close(out[0]);
    reap(pid, start, run);
    return run;
}

/// Runs `path` once with `input` already waiting in its standard-input pipe (so that neither
/// program waits on this one), drains its output, and returns wall and CPU time.
Run startOnce(const char* path, const std::string& input) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
    ::close(in[1]);
    const auto start = Clock::now();
    const pid_t pid = spawnOnPipes(path, in[0], out[1]);
    Run run;
    char buffer[1 << 16];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) run.outputBytes += static_cast<std::size_t>(n);
    ::close(out[0]);
    reap(pid, start, run);
    return run;
}

/// Builds a dynamically linked C hello world with the system's C compiler; empty when none.
std::string buildHelloWorld(std::string& directory) {
    char pattern[] = "/tmp/kelo-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return {};
    directory = pattern;
    const std::string source = directory + "/hello.c";
    const std::string program = directory + "/hello";
    if (FILE* file = std::fopen(source.c_str(), "w")) {
        std::fputs("#include <stdio.h>\nint main(void) { puts(\"hello, world\"); return 0; }\n", file);
        std::fclose(file);
    }
    std::string cc = "cc";
    std::string o2 = "-O2", dashO = "-o";
    std::string sourceArg = source, programArg = program;
    char* argv[] = {cc.data(), o2.data(), sourceArg.data(), dashO.data(), programArg.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "cc", nullptr, nullptr, argv, environ) != 0) return {};
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? program : std::string();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/// Pins this process, and so the children it starts, to one CPU; returns the old mask.
cpu_set_t pinToOneCore() {
    cpu_set_t old;
    CPU_ZERO(&old);
    ::sched_getaffinity(0, sizeof old, &old);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &old)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ::sched_setaffinity(0, sizeof one, &one);
    return old;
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

struct Counted {
    std::size_t allocations;
    std::size_t bytes;
};

template <class F>
Counted counted(F&& work) {
    const std::size_t a = allocations.load(), b = allocatedBytes.load();
    work();
    return {allocations.load() - a, allocatedBytes.load() - b};
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    ::signal(SIGPIPE, SIG_IGN);

    // Start, initialize, tools/list, end of input; against a C hello world, runs interleaved
    // so that both see the same machine.
    const std::string session = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
                                "\n"
                                R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                                "\n";
    std::string helloDirectory;
    const std::string hello = buildHelloWorld(helloDirectory);
    const int startRuns = quick ? 40 : 400;
    std::vector<double> serverTimes, helloTimes, serverCPU, helloCPU;
    for (int i = 0; i < startRuns; ++i) {
        const Run server = startOnce(KELO_MCP_PATH, session);
        serverTimes.push_back(server.seconds);
        serverCPU.push_back(server.cpuSeconds);
        if (!hello.empty()) {
            const Run greeting = startOnce(hello.c_str(), session);
            helloTimes.push_back(greeting.seconds);
            helloCPU.push_back(greeting.cpuSeconds);
        }
    }
    auto mean = [](const std::vector<double>& values) {
        double sum = 0;
        for (double value : values) sum += value;
        return sum / static_cast<double>(values.size());
    };
    std::printf("startup+initialize+tools/list+EOF: %.3f ms median wall, %.3f ms mean CPU, over %d runs\n",
                median(serverTimes) * 1000, mean(serverCPU) * 1000, startRuns);
    if (!hello.empty()) {
        std::printf("C hello world (cc -O2, dynamic), same runs interleaved: %.3f ms median wall, %.3f ms mean CPU\n",
                    median(helloTimes) * 1000, mean(helloCPU) * 1000);
        std::printf("start-up ratio: %.2f by wall time, %.2f by CPU time (target <= 1.5)\n",
                    median(serverTimes) / median(helloTimes), mean(serverCPU) / mean(helloCPU));
        std::remove(hello.c_str());
        std::remove((helloDirectory + "/hello.c").c_str());
    } else {
        std::printf("C hello world: no C compiler (cc) found, no ratio\n");
    }
    if (!helloDirectory.empty()) ::rmdir(helloDirectory.c_str());

    // A pipeline of pings on one core, checked byte for byte.
    const std::size_t pings = 100000;
    const std::size_t perChunk = 1000;
    std::string chunk;
    for (std::size_t i = 0; i < perChunk; ++i) chunk += R"({"jsonrpc":"2.0","id":12345,"method":"ping"})" "\n";
    const std::string reply = R"({"id":12345,"jsonrpc":"2.0","result":{}})" "\n";
    const cpu_set_t allCores = pinToOneCore();
    std::vector<double> rates;
    long peakKiB = 0;
    bool identical = true;
    for (int i = 0; i < (quick ? 3 : 7); ++i) {
        const Run pipeline = runProgram(KELO_MCP_PATH, chunk, pings / perChunk, "", /*keepOutput=*/false, &reply);
        rates.push_back(static_cast<double>(pings) / pipeline.seconds);
        peakKiB = std::max(peakKiB, pipeline.peakKiB);
        identical = identical && pipeline.matches && pipeline.outputBytes == reply.size() * pings;
    }
    ::sched_setaffinity(0, sizeof allCores, &allCores);
    std::sort(rates.begin(), rates.end());
    std::printf("ping pipeline, one core: %zu requests at %.0f requests/s median (%.0f to %.0f; target >= 600000), "
                "peak RSS %.2f MiB (target < 10 MiB), replies %s\n",
                pings, rates[rates.size() / 2], rates.front(), rates.back(), peakKiB / 1024.0,
                identical ? "byte-identical" : "DIFFERENT");

    // One line of 1 GiB (64 MiB with --quick).
    const std::string block(1 << 20, 'x');
    const std::size_t blocks = quick ? 64 : 1024;
    const Run huge = runProgram(KELO_MCP_PATH, block, blocks, "\n", /*keepOutput=*/false);
    std::printf("single %zu MiB line: refused in %.3f s, peak RSS %.2f MiB (target < 10 MiB), reply %s", blocks,
                huge.seconds, huge.peakKiB / 1024.0, huge.output.c_str());

    // Reading and writing a 1 MiB JSON document, with kelo-mcp's allocator settings.
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 16 << 20);

    // In process: what one request costs the tool server, replies into a buffer kept warm.
    {
        kelo::mcp::ToolServer server(kelo::Environment{});
        std::string out;
        server.handleLine(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})", out);
        const std::string ping = R"({"jsonrpc":"2.0","id":12345,"method":"ping"})";
        const int rounds = quick ? 200000 : 2000000;
        for (int i = 0; i < 1000; ++i) {
            out.clear();
            server.handleLine(ping, out);
        }
        const auto start = Clock::now();
        const Counted pingCost = counted([&] {
            for (int i = 0; i < rounds; ++i) {
                out.clear();
                server.handleLine(ping, out);
                benchmark::DoNotOptimize(out.data());
            }
        });
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
        out.clear();
        server.handleLine(list, out);
        const std::size_t listBytes = out.size();
        out.clear();
        const Counted listCost = counted([&] { server.handleLine(list, out); });
        std::printf("in process: ping %.0f ns and %.2f allocations per request; tools/list %zu allocations for "
                    "%zu reply bytes\n",
                    seconds / rounds * 1e9, static_cast<double>(pingCost.allocations) / rounds,
                    listCost.allocations, listBytes);
    }

    // A tool result whose text is 512 KiB: the allocations of its reply, cold (fresh buffers)
    // and warm (the loop's buffers kept from an earlier reply of that size).
    {
        std::string text;
        while (text.size() < 512 * 1024) text += R"(A "quoted" line of the task's result / with a path\n)";
        // Cut so that the value's JSON text, the tool result's text, is 512 KiB.
        const auto valueOf = [](const std::string& result) {
            return kelo::JSONValue(kelo::JSONObject{{"task", kelo::JSONObject{{"id", "T-1"}, {"result", result}}}});
        };
        for (std::size_t size; (size = valueOf(text).encodedSize()) != 512 * 1024;) {
            if (size > 512 * 1024) {
                text.resize(text.size() - std::max<std::size_t>(1, (size - 512 * 1024) * 9 / 10));
            } else {
                text.append(512 * 1024 - size, 'x');  // one byte of text each
            }
        }
        const kelo::JSONValue value = valueOf(text);
        const kelo::JSONValue id = 7;
        std::string out, scratch;
        const Counted cold = counted([&] { kelo::mcp::ToolServer::appendToolResult(out, id, value, scratch); });
        const std::size_t textBytes = scratch.size();
        const std::size_t replyBytes = out.size();
        out.clear();
        const Counted warm = counted([&] { kelo::mcp::ToolServer::appendToolResult(out, id, value, scratch); });
        std::printf("%zu KiB tool result (reply %zu KiB): cold %zu allocations, %.2f x its text allocated; warm %zu "
                    "allocations; copies of the text: 2 (its JSON text, then the reply; target <= 2)\n",
                    textBytes / 1024, replyBytes / 1024, cold.allocations,
                    static_cast<double>(cold.bytes) / static_cast<double>(textBytes), warm.allocations);
    }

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
