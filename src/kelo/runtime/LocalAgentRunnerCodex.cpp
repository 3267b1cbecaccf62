// The Codex run. Its app-server client is not built yet: a Codex request fails at once with a
// provider failure, and no Codex output is ever read.
#include "kelo/runtime/LocalAgentRunner.hpp"

namespace kelo {

boost::asio::awaitable<void> LocalAgentRunner::runCodex(std::string /*prompt*/, AgentConfiguration /*configuration*/,
                                                        std::optional<std::string> /*sessionID*/,
                                                        std::string /*run*/) {
    throw AgentRuntimeError::providerFailure("Codex runs are not available in this version of Kelo.");
    co_return;
}

void LocalAgentRunner::receiveCodex(const RuntimeJSON& /*message*/, const std::string& /*run*/) {}

}  // namespace kelo
