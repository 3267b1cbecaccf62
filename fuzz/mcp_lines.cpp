// Fuzzes kelo-mcp's input path: arbitrary bytes cut into lines and handled as requests,
// with a small line limit so that the over-long path is reached too.
#include "mcp/LineSplitter.hpp"
#include "mcp/ToolServer.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kelo::mcp::ToolServer relayServer(kelo::Environment{});
    static kelo::mcp::ToolServer slackServer(kelo::Environment{{"KELO_SLACK_MODE", "1"}});
    kelo::mcp::ToolServer& server = size > 0 && data[0] % 2 ? slackServer : relayServer;
    // The real limit is 1 MiB; the short one here reaches the discard path with small inputs.
    kelo::mcp::LineSplitter splitter(size > 1 && data[1] % 2 ? 64 : kelo::mcp::ToolServer::maxLineBytes);
    std::string replies;
    auto onLine = [&](std::string_view line, bool overlong) {
        const std::size_t before = replies.size();
        if (overlong) {
            kelo::mcp::ToolServer::handleOverlongLine(replies);
        } else {
            server.handleLine(line, replies);
        }
        // At most one reply, a whole line, per line read.
        const std::string_view reply = std::string_view(replies).substr(before);
        if (!reply.empty() && (reply.back() != '\n' || reply.find('\n') != reply.size() - 1)) __builtin_trap();
    };
    splitter.feed(reinterpret_cast<const char*>(data), size, onLine);
    splitter.finish(onLine);
    return 0;
}
