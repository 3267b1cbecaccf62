// kelo-mcp: the Model Context Protocol server that a local agent starts as a child.
#include "mcp/LineSplitter.hpp"
#include "mcp/ToolServer.hpp"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

namespace {

/// Replies are gathered up to this size before they go out, so that a read full of short
/// requests costs one write; tool calls and the end of each read flush them sooner.
constexpr std::size_t flushBytes = 64 * 1024;

/// Past a long reply, the output buffer gives its memory back instead of holding it.
constexpr std::size_t keptOutputBytes = 1 << 20;

void writeAll(int fd, std::string_view text) {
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
            // A reader that has gone ends the process through SIGPIPE before this point;
            // where SIGPIPE is ignored (inherited so) or the write fails otherwise, the
            // replies are lost and the loop goes on until input ends.
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

/// Ends the process with status 0 once every reply is out. The kernel releases all that the
/// process holds; the destructors of the tool server and of the libraries' statics would only
/// touch code and memory that nothing else needs, a dozen page faults at every exit.
[[noreturn]] void finish() { std::_Exit(0); }

}  // namespace

int main() {
    // Each request builds and frees its JSON values; keep freed memory for the next request
    // instead of returning it to the kernel and faulting it back in.
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
    kelo::mcp::ToolServer server(kelo::platform::processEnvironment());
    kelo::mcp::LineSplitter splitter(kelo::mcp::ToolServer::maxLineBytes);
    // The replies of the lines handled so far, in order; only this loop writes standard output.
    std::string replies;
    const std::function<void()> flush = [&] {
        writeAll(STDOUT_FILENO, replies);
        replies.clear();
        if (replies.capacity() > keptOutputBytes) std::string().swap(replies);
    };
    auto onLine = [&](std::string_view line, bool overlong) {
        if (overlong) {
            kelo::mcp::ToolServer::handleOverlongLine(replies);
        } else {
            // A tool call can wait minutes: the replies before it go out first.
            server.handleLine(line, replies, flush);
        }
        if (replies.size() >= flushBytes) flush();
    };
    // Blocking reads work the same for pipes, terminals and files.
    static char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count > 0) {
            splitter.feed(buffer, static_cast<std::size_t>(count), onLine);
            // Before the next read, which may wait: every line read so far has its reply out.
            flush();
        } else if (count == 0) {
            splitter.finish(onLine);
            flush();
            finish();
        } else if (errno == EAGAIN) {
            // Standard input may be shared with a parent that made it non-blocking: that is
            // no failure, only no data yet.
            pollfd input{STDIN_FILENO, POLLIN, 0};
            ::poll(&input, 1, -1);
        } else if (errno != EINTR) {
            writeAll(STDERR_FILENO, "Kelo MCP transport closed.\n");
            finish();
        }
    }
}
