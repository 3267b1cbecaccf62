// The relay tools: argument reading, one relay call each (kelo_wait polls), records as JSON.
#include "mcp/RelayTools.hpp"

#include "kelo/json/RecordCoding.hpp"
#include "kelo/models/RelaySource.hpp"
#include "kelo/models/RelayTask.hpp"
#include "kelo/models/WorkspaceMember.hpp"
#include "kelo/platform/Random.hpp"
#include "kelo/platform/Text.hpp"
#include "kelo/platform/UTF8.hpp"
#include "kelo/relay/RelayClient.hpp"
#include "mcp/ToolError.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace kelo::mcp {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;

/// A task's title when none is given: the prompt's first characters.
constexpr std::size_t titleLength = 100;

/// Reads a call's arguments by the tools' rules: a value of the wrong JSON type is absent.
class Arguments {
public:
    Arguments(const JSONObject& arguments, const Environment& environment)
        : arguments_(arguments), environment_(environment) {}

    /// The argument when it is a string, whatever it holds.
    [[nodiscard]] const std::string* string(std::string_view key) const {
        auto it = arguments_.find(key);
        return it == arguments_.end() ? nullptr : it->second.string();
    }

    [[nodiscard]] const JSONValue* value(std::string_view key) const {
        auto it = arguments_.find(key);
        return it == arguments_.end() ? nullptr : &it->second;
    }

    /// A string that is not blank, returned untrimmed.
    [[nodiscard]] std::string required(std::string_view key) const {
        const std::string* text = string(key);
        if (!text || platform::trimWhiteSpace(*text).empty()) {
            throw ToolError::invalid("Missing " + std::string(key) + ".");
        }
        return *text;
    }

    /// task_id when it is a string (the empty one too), else this run's own task.
    [[nodiscard]] std::string taskID() const {
        if (const std::string* id = string("task_id")) return *id;
        if (auto id = platform::lookup(environment_, "KELO_TASK_ID"); id && !id->empty()) return *id;
        throw ToolError::invalid(RelayTools::selectTaskText);
    }

    /// The claim comes from the environment only: an agent cannot act on a claim it was not given.
    [[nodiscard]] std::string claimID() const {
        if (auto id = platform::lookup(environment_, "KELO_CLAIM_ID"); id && !id->empty()) return *id;
        throw ToolError::invalid(RelayTools::noClaimText);
    }

private:
    const JSONObject& arguments_;
    const Environment& environment_;
};

awaitable<JSONValue> people(const Arguments& arguments, RelayClient& client) {
    const std::string* given = arguments.string("query");
    const std::string query = given ? *given : std::string();
    std::vector<WorkspaceMember> members = co_await client.people();
    if (!query.empty()) {
        // Case-insensitive by full case folding on both sides, so "STRASSE" finds "Straße",
        // and canonically equivalent text matches ("é" precomposed or as "e" and U+0301), as
        // a case-insensitive comparison of the platform's own strings does.
        const std::string foldedQuery = platform::caseFolded(query);
        std::erase_if(members, [&](const WorkspaceMember& member) {
            std::string text = member.name + " " + member.email + " ";
            for (std::size_t i = 0; i < member.capabilities.size(); ++i) {
                if (i > 0) text += " ";
                text += member.capabilities[i];
            }
            return platform::caseFolded(text).find(foldedQuery) == std::string::npos;
        });
    }
    co_return json::json(members);
}

awaitable<JSONValue> createTask(const Arguments& arguments, const Environment& environment, RelayClient& client,
                                std::string kind) {
    std::string prompt = arguments.required("prompt");
    const std::string* givenTitle = arguments.string("title");
    std::string title = givenTitle ? *givenTitle : std::string(platform::prefixCharacters(prompt, titleLength));
    std::string assignee = arguments.required("assignee_id");
    std::optional<std::string> parent;
    if (const std::string* given = arguments.string("parent_id")) {
        parent = *given;
    } else {
        parent = platform::lookup(environment, "KELO_TASK_ID");
    }
    const std::string* givenKey = arguments.string("idempotency_key");
    std::string key = givenKey ? *givenKey : platform::uuidString();
    RelayTask task = co_await client.createTask(std::move(kind), std::move(title), std::move(prompt),
                                                std::move(assignee), std::move(parent), std::nullopt, std::move(key));
    co_return json::json(task);
}

const char* waitMessage(const std::string& status) {
    if (status == "completed") return "The coworker has returned a result.";
    if (status == "failed") {
        return "The coworker's execution stopped with a failure. Report the failure rather than claiming success.";
    }
    if (status == "cancelled") return "This request was cancelled. No completed answer is available.";
    return "This request is still pending. Do not claim a completed answer; Kelo will show updates when the coworker "
           "responds.";
}

awaitable<JSONValue> wait(const Arguments& arguments, RelayClient& client, const RelayToolSettings& settings) {
    using Seconds = std::chrono::duration<double>;
    const std::string id = arguments.taskID();
    Seconds timeout = settings.defaultWait;
    if (const JSONValue* given = arguments.value("timeout_seconds")) {
        if (auto number = given->number()) timeout = Seconds(*number);
    }
    timeout = std::clamp(timeout, Seconds::zero(), settings.longestWait);
    // The deadline is wall-clock time; the sleeps below are on the monotonic clock.
    const auto deadline =
        std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    RelayTask task = co_await client.task(id);
    auto now = std::chrono::system_clock::now();
    while (!task.isTerminal() && now < deadline) {
        const auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
        if (cancelled != boost::asio::cancellation_type::none) {
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
        const Seconds left = std::chrono::duration_cast<Seconds>(deadline - now);
        const Seconds pause = std::clamp(left, settings.shortestPoll, settings.longestPoll);
        timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(pause));
        co_await timer.async_wait(use_awaitable);
        task = co_await client.task(id);
        now = std::chrono::system_clock::now();
    }
    JSONObject value;
    value.emplace("pending", !task.isTerminal());
    value.emplace("message", waitMessage(task.status));
    value.emplace("task", json::json(task));
    co_return value;
}

/// sources as the relay reads them; anything present is decoded, null and odd types fail.
std::vector<RelaySource> readSources(const Arguments& arguments) {
    const JSONValue* given = arguments.value("sources");
    if (!given) return {};
    return json::decode<std::vector<RelaySource>>(*given);
}

}  // namespace

std::shared_ptr<RelayClient> RelayTools::makeRelayClient(const Environment& environment,
                                                         boost::asio::any_io_executor executor) {
    const auto address = platform::lookup(environment, "KELO_RELAY_URL");
    const auto token = platform::lookup(environment, "KELO_MCP_TOKEN");
    if (!address || !token || token->empty()) return nullptr;
    const auto url = boost::urls::parse_uri_reference(*address);
    if (!url) return nullptr;
    try {
        return RelayClient::make(std::move(executor), *url, *token);
    } catch (const RelayError&) {
        return nullptr;
    }
}

awaitable<JSONValue> RelayTools::call(std::string name, JSONObject arguments, std::shared_ptr<RelayClient> client,
                                      Environment environment, RelayToolSettings settings) {
    const Arguments read(arguments, environment);
    if (name == "kelo_people") co_return co_await people(read, *client);
    if (name == "kelo_ask") co_return co_await createTask(read, environment, *client, "question");
    if (name == "kelo_delegate") co_return co_await createTask(read, environment, *client, "task");
    if (name == "kelo_tasks") co_return json::json(co_await client->tasks());
    if (name == "kelo_task") {
        std::string id = read.taskID();
        co_return json::json(co_await client->task(std::move(id)));
    }
    if (name == "kelo_wait") co_return co_await wait(read, *client, settings);
    if (name == "kelo_progress") {
        std::string id = read.taskID();
        std::string claim = read.claimID();
        std::string message = read.required("message");
        co_return json::json(co_await client->progress(std::move(id), std::move(claim), std::move(message), false));
    }
    if (name == "kelo_respond") {
        std::vector<RelaySource> sources = readSources(read);
        std::string id = read.taskID();
        std::string claim = read.claimID();
        std::string result = read.required("result");
        co_return json::json(
            co_await client->complete(std::move(id), std::move(claim), std::move(result), std::move(sources), false));
    }
    if (name == "kelo_cancel") {
        std::string id = read.taskID();
        co_return json::json(co_await client->cancel(std::move(id)));
    }
    throw ToolError::invalid(unknownToolText);
}

}  // namespace kelo::mcp
