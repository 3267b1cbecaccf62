// Reads 1 GiB of 1 KiB lines from a child through the process channel; prints MB/s and RSS.
//
// The child is this program itself, started with "--write-lines", so nothing but the
// channel and a pipe sits between the bytes and the consumer.
#include "kelo/runtime/AgentProcessChannel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t lineSize = 1024;  // line feed included
constexpr std::uint64_t totalBytes = 1ull << 30;

int writeLines() {
    // 1 MiB of whole lines per write.
    std::vector<char> block(1024 * lineSize);
    for (std::size_t i = 0; i < block.size(); i += lineSize) {
        std::memset(block.data() + i, 'a' + static_cast<int>((i / lineSize) % 26), lineSize - 1);
        block[i + lineSize - 1] = '\n';
    }
    for (std::uint64_t sent = 0; sent < totalBytes; sent += block.size()) {
        std::size_t offset = 0;
        while (offset < block.size()) {
            const ssize_t written = ::write(STDOUT_FILENO, block.data() + offset, block.size() - offset);
            if (written <= 0) return 1;
            offset += static_cast<std::size_t>(written);
        }
    }
    return 0;
}

// Resident set size now, in KiB, from /proc/self/status.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long value = 0;
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--write-lines") == 0) return writeLines();

    namespace asio = boost::asio;
    asio::io_context context;
    kelo::AgentProcessChannel channel(context.get_executor(), "/proc/self/exe", {"--write-lines"}, "/", {});

    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
    int status = -1;
    long rssAtStart = 0;
    long rssPeak = 0;
    std::exception_ptr failure;
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            auto output = channel.output();
            channel.start();
            rssAtStart = residentKiB();
            rssPeak = rssAtStart;
            while (auto item = co_await output.next()) {
                if (item->kind == kelo::AgentProcessOutput::Case::exited) {
                    status = item->status;
                    continue;
                }
                bytes += item->bytes.size() + 1;
                if (++lines % 65536 == 0) rssPeak = std::max(rssPeak, residentKiB());
            }
        },
        [&](std::exception_ptr error) { failure = error; });
    context.run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    rssPeak = std::max(rssPeak, residentKiB());

    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "failed: %s\n", error.what());
        }
        return 1;
    }
    std::printf("process_channel: %llu lines, %llu bytes in %.3f s, exit status %d\n",
                static_cast<unsigned long long>(lines), static_cast<unsigned long long>(bytes), seconds, status);
    std::printf("throughput: %.0f MB/s (target 500 MB/s)\n", static_cast<double>(bytes) / seconds / 1e6);
    std::printf("resident memory: %ld KiB after start, %ld KiB peak while reading\n", rssAtStart, rssPeak);
    return bytes == totalBytes && status == 0 ? 0 : 1;
}
