// kelo-mcp: the Model Context Protocol server that a local agent starts as a child.
#include "mcp/LineSplitter.hpp"
#include "mcp/ToolServer.hpp"

#include <cerrno>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

namespace {

void writeAll(int fd, const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // A non-blocking descriptor that is full: wait, so that no reply is cut short.
                pollfd output{fd, POLLOUT, 0};
                ::poll(&output, 1, -1);
                continue;
            }
            return;  // standard output is gone; the reply is lost, the loop goes on
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace

int main() {
    // Each request builds and frees its JSON values; keep freed memory for the next request
    // instead of returning it to the kernel and faulting it back in.
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
    kelo::mcp::ToolServer server(kelo::platform::processEnvironment());
    kelo::mcp::LineSplitter splitter(kelo::mcp::ToolServer::maxLineBytes);
    auto onLine = [&](std::string_view line, bool overlong) {
        auto reply = overlong ? server.handleOverlongLine() : server.handleLine(line);
        if (reply) writeAll(STDOUT_FILENO, *reply);
    };
    // Blocking reads work the same for pipes, terminals and files.
    static char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count > 0) {
            splitter.feed(buffer, static_cast<std::size_t>(count), onLine);
        } else if (count == 0) {
            splitter.finish(onLine);
            return 0;
        } else if (errno == EAGAIN) {
            // Standard input may be shared with a parent that made it non-blocking: that is
            // no failure, only no data yet.
            pollfd input{STDIN_FILENO, POLLIN, 0};
            ::poll(&input, 1, -1);
        } else if (errno != EINTR) {
            writeAll(STDERR_FILENO, "Kelo MCP transport closed.\n");
            return 0;
        }
    }
}
