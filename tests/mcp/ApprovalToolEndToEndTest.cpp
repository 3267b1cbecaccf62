// kelo_approve through the built kelo-mcp, against an endpoint that the test runs.
#include "kelo/runtime/AgentApprovalServer.hpp"
#include "mcp/ApprovalTool.hpp"
#include "support/TestSupport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace kelo::mcp {
namespace {

using boost::asio::awaitable;

/// The endpoint's io_context runs on a thread of the test while the child runs.
class ApprovalToolEndToEndTest : public ::testing::Test {
protected:
    ApprovalToolEndToEndTest() : work_(io_.get_executor()), runner_([this] { io_.run(); }) {}
    ~ApprovalToolEndToEndTest() override {
        if (endpoint_) endpoint_->stop();
        work_.reset();
        runner_.join();
    }

    /// Starts an approval endpoint that answers `allow`, and returns its URL.
    std::string start(bool allow) {
        endpoint_ = AgentApprovalServer::makeApprove(io_.get_executor(), [this, allow](std::string body) {
            received_ = std::move(body);
            return decide(allow);
        });
        return boost::asio::co_spawn(io_, endpoint_->start(), boost::asio::use_future).get();
    }

    static awaitable<bool> decide(bool allow) { co_return allow; }

    /// The text and isError of the one tools/call reply of kelo-mcp run with `environment`.
    static std::pair<std::string, bool> call(const test::EnvironmentMap& environment) {
        const std::string input =
            R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"
            "\n"
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"kelo_approve","arguments":)"
            R"({"tool_name":"Write","input":{"file_path":"/tmp/x"}}}})"
            "\n";
        const test::ProcessResult result = test::runKeloMCP(input, environment);
        EXPECT_EQ(result.exitStatus, 0);
        const auto lines = test::splitLines(result.output);
        if (lines.size() != 2) {
            ADD_FAILURE() << result.output << result.errors;
            return {};
        }
        const JSONValue reply = JSONValue::parse(lines[1]);
        const JSONValue* toolResult = reply.member("result");
        if (!toolResult) return {};
        const JSONValue& content = (*toolResult->member("content")->array())[0];
        return {*content.member("text")->string(), *toolResult->member("isError")->boolean()};
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread runner_;
    std::shared_ptr<AgentApprovalServer> endpoint_;
    std::string received_;
};

// The employee allows: the tool's text is the endpoint's allow object.
TEST_F(ApprovalToolEndToEndTest, Allow) {
    const std::string url = start(/*allow=*/true);
    EXPECT_EQ(call({{"KELO_APPROVAL_URL", url}, {"KELO_APPROVAL_TOKEN", endpoint_->token()}}),
              std::make_pair(std::string(R"({"behavior":"allow"})"), false));
    EXPECT_EQ(JSONValue::parse(received_),
              JSONValue::parse(R"({"tool_name":"Write","input":{"file_path":"/tmp/x"}})"));
}

// The employee declines: the tool's text is the endpoint's deny object.
TEST_F(ApprovalToolEndToEndTest, Deny) {
    const std::string url = start(/*allow=*/false);
    EXPECT_EQ(call({{"KELO_APPROVAL_URL", url}, {"KELO_APPROVAL_TOKEN", endpoint_->token()}}),
              std::make_pair(std::string(R"({"behavior":"deny"})"), false));
}

// A token the endpoint refuses ends as the could-not-confirm deny object.
TEST_F(ApprovalToolEndToEndTest, RefusedToken) {
    const std::string url = start(/*allow=*/true);
    const std::string expected = ApprovalTool::deny(ApprovalTool::notConfirmedMessage).encoded();
    EXPECT_EQ(call({{"KELO_APPROVAL_URL", url}, {"KELO_APPROVAL_TOKEN", "not-the-token"}}),
              std::make_pair(expected, false));
    EXPECT_EQ(received_, "");
}

}  // namespace
}  // namespace kelo::mcp
