// Fuzzes the runner's handling of the lines an agent program prints: Claude Code's
// stream-JSON and Codex's JSON-RPC, whose content comes from a model and its tools. The
// first byte picks the run ('0' to '3': bit 0 Codex, bit 1 a private Slack run); the rest is
// split into lines as the process channel splits output, handed to the runner's own
// receive() one by one, then the program's exit. Checked: nothing escapes the handling, the
// run ends exactly once with a completed answer or one of the errors a run can end with,
// nothing follows the end, a private run reports no session, and with no answers given at
// most one approval is on screen.
#include "kelo/runtime/LocalAgentRunner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

/// Opens a run without a program and feeds it lines on the runner's strand.
struct LocalAgentRunnerLineFuzzAccess {
    struct Fed {
        LocalAgentRunner::EventStream stream;
        bool endedByLines = false;  // the run ended before the program's exit
        bool idleAfterExit = false;
    };

    static boost::asio::awaitable<std::optional<Fed>> feed(std::shared_ptr<LocalAgentRunner> runner,
                                                            AgentConfiguration configuration,
                                                            std::vector<std::string> lines) {
        const std::string run = "0F8E3A52-5D1C-4B7E-9A0D-3C2B1E4F5A6B";
        std::optional<Fed> fed{Fed{runner->openRun(configuration, run)}};
        // Two Codex requests waiting for their responses, as during the start of a run.
        for (const char* id : {"1", "2"}) runner->pendingRPC_.emplace(id, platform::OneShot<RuntimeJSON>());
        for (std::string& line : lines) runner->receive(AgentProcessOutput::line(std::move(line)), run);
        fed->endedByLines = !runner->runID_;
        runner->receive(AgentProcessOutput::exited(0), run);
        fed->idleAfterExit = !runner->runID_ && !runner->sink_ && runner->pendingRPC_.empty() &&
                             runner->approvals_.empty() && !runner->approvalOnScreen_;
        co_return fed;
    }

    static boost::asio::any_io_executor strand(LocalAgentRunner& runner) { return runner.strand_; }
};

}  // namespace kelo

namespace {

using kelo::AgentEvent;
using kelo::AgentRuntimeError;

[[noreturn]] void fail() { __builtin_trap(); }

bool documentedEnd(const AgentRuntimeError& error, kelo::AgentProvider provider) {
    switch (error.errorCase()) {
        case AgentRuntimeError::Case::notSignedIn: return error == AgentRuntimeError::notSignedIn(provider);
        case AgentRuntimeError::Case::providerFailure:
        case AgentRuntimeError::Case::connectionClosed:
        case AgentRuntimeError::Case::interrupted: return true;
        default: return false;
    }
}

void check(std::string_view input) {
    const unsigned flags = static_cast<unsigned char>(input[0]) - '0';
    if (flags > 3) return;
    const bool codex = (flags & 1U) != 0;
    const bool hidden = (flags & 2U) != 0;

    // Lines as the channel yields them: split on line feeds, empty ones skipped.
    std::vector<std::string> lines;
    std::string_view rest = input.substr(1);
    while (!rest.empty()) {
        const auto feed = rest.find('\n');
        const std::string_view line = rest.substr(0, feed);
        if (!line.empty()) lines.emplace_back(line);
        rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    }

    kelo::AgentConfiguration configuration;
    configuration.provider = codex ? kelo::AgentProvider::codex : kelo::AgentProvider::claude;
    configuration.privateSlackContext = hidden;

    boost::asio::io_context context;
    auto runner = kelo::LocalAgentRunner::make(context.get_executor());
    std::vector<AgentEvent> events;
    std::exception_ptr error;
    bool fedOK = false;
    bool endedByLines = false;
    int ends = 0;
    boost::asio::co_spawn(
        kelo::LocalAgentRunnerLineFuzzAccess::strand(*runner),
        [&]() -> boost::asio::awaitable<void> {
            auto fed = co_await kelo::LocalAgentRunnerLineFuzzAccess::feed(runner, configuration, std::move(lines));
            fedOK = fed->idleAfterExit;
            endedByLines = fed->endedByLines;
            for (;;) {
                std::optional<AgentEvent> event;
                try {
                    event = co_await fed->stream.next();
                } catch (...) {
                    error = std::current_exception();
                    ++ends;
                    break;
                }
                if (!event) {
                    ++ends;
                    break;
                }
                events.push_back(std::move(*event));
            }
            // Nothing after the end.
            if (co_await fed->stream.next()) fail();
        },
        [](const std::exception_ptr& escaped) {
            if (escaped) fail();  // something escaped the line handling
        });
    context.run();
    if (!fedOK || ends != 1) fail();

    std::size_t approvals = 0;
    for (std::size_t k = 0; k < events.size(); ++k) {
        const AgentEvent& event = events[k];
        switch (event.eventCase()) {
            case AgentEvent::Case::approval:
                if (!event.approvalRequest() || ++approvals > 1) fail();
                break;
            case AgentEvent::Case::session:
                if (hidden || !event.text()) fail();
                break;
            case AgentEvent::Case::completed:
                if (k + 1 != events.size() || error || !endedByLines) fail();
                break;
            case AgentEvent::Case::textDelta:
            case AgentEvent::Case::activity:
                if (!event.text()) fail();
                break;
        }
    }
    const bool completed = !events.empty() && events.back().eventCase() == AgentEvent::Case::completed;
    if (!error) {
        if (!completed) fail();  // a run that ends without an error has its answer
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const AgentRuntimeError& runtime) {
        if (!documentedEnd(runtime, configuration.provider)) fail();
        // A run still going at the program's exit ends with the exit's own error.
        if (!endedByLines) {
            const AgentRuntimeError expected =
                codex ? AgentRuntimeError::connectionClosed()
                      : AgentRuntimeError::providerFailure(std::string(kelo::LocalAgentRunner::claudeExitText));
            if (!(runtime == expected)) fail();
        }
    } catch (...) {
        fail();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 262'144) return 0;
    check(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
