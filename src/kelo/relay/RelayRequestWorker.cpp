// RelayClient's construction and its request worker: every HTTP exchange with the relay
// goes through send(), which builds the request and maps the answer.
#include "kelo/relay/RelayClient.hpp"
#include "kelo/relay/RelayClientInternal.hpp"

#include "kelo/json/JSONValue.hpp"
#include "kelo/platform/EphemeralNetworkSession.hpp"
#include "kelo/platform/HTTPSession.hpp"

#include <boost/asio/strand.hpp>

#include <utility>

namespace kelo {
namespace {

using boost::asio::awaitable;

/// The message of a failed answer, by the first rule that applies.
std::string serverMessage(const std::optional<JSONValue>& value, int status) {
    if (value) {
        if (const JSONValue* message = value->member("message"); message && message->string()) return *message->string();
        if (const JSONValue* error = value->member("error")) {
            if (const JSONValue* inner = error->member("message"); inner && inner->string()) return *inner->string();
            if (error->string()) return *error->string();
        }
    }
    return "The workspace could not complete this request (" + std::to_string(status) + ").";
}

/// "64 MiB", "2 KiB" or "1000 bytes".
std::string describedSize(std::size_t bytes) {
    constexpr std::size_t kib = 1024;
    if (bytes != 0 && bytes % (kib * kib) == 0) return std::to_string(bytes / (kib * kib)) + " MiB";
    if (bytes != 0 && bytes % kib == 0) return std::to_string(bytes / kib) + " KiB";
    return std::to_string(bytes) + " bytes";
}

bool isMembershipRevoked(const std::optional<JSONValue>& value) {
    if (!value) return false;
    const JSONValue* error = value->member("error");
    const JSONValue* code = error ? error->member("code") : nullptr;
    return code && code->string() && *code->string() == "membership_revoked";
}

}  // namespace

RelayClient::RelayClient(boost::asio::any_io_executor executor, boost::urls::url baseURL,
                         std::optional<std::string> accessToken, std::shared_ptr<platform::HTTPSession> session,
                         bool ownsSession, RelayClientSettings settings)
    : baseURL_(std::move(baseURL)),
      strand_(boost::asio::make_strand(std::move(executor))),
      token_(std::move(accessToken)),
      session_(std::move(session)),
      ownsSession_(ownsSession),
      settings_(settings) {}

std::shared_ptr<RelayClient> RelayClient::make(boost::asio::any_io_executor executor, boost::urls::url_view baseURL,
                                               std::optional<std::string> accessToken,
                                               std::shared_ptr<platform::HTTPSession> session,
                                               RelayClientSettings settings) {
    if (!isAllowedBaseURL(baseURL)) throw RelayError::invalidURL();
    const bool ownsSession = !session;
    if (!session) session = platform::EphemeralNetworkSession::make(executor);
    return std::shared_ptr<RelayClient>(new RelayClient(std::move(executor), boost::urls::url(baseURL),
                                                        std::move(accessToken), std::move(session), ownsSession,
                                                        settings));
}

RelayClient::~RelayClient() {
    // Our own session goes with us; its idle connections are closed now, not when the last
    // request's coroutine happens to let go of it.
    if (ownsSession_) session_->invalidate();
}

awaitable<std::string> RelayClient::send(std::string method, std::string path, std::optional<JSONObject> body,
                                         bool authenticated, std::chrono::milliseconds timeout) {
    platform::HTTPRequest request;
    request.url = detail::requestURL(baseURL_, path);
    request.method = std::move(method);
    request.timeout = timeout;
    request.maxBodyBytes = settings_.maxAnswerBytes;
    request.headers.emplace_back("Accept", "application/json");
    if (authenticated) {
        if (!token_) throw RelayError::signedOut();
        request.headers.emplace_back("Authorization", "Bearer " + *token_);
    }
    if (body) {
        request.body = JSONValue(std::move(*body)).encoded();
        request.headers.emplace_back("Content-Type", "application/json");
    }
    const std::shared_ptr<platform::HTTPSession> session = session_;
    platform::HTTPResponse response;
    try {
        auto sending = session->send(std::move(request));
        response = co_await std::move(sending);
    } catch (const platform::HTTPBodyTooLargeError& error) {
        // Said in the client's words: the limit is a relay client setting, not the session's.
        throw platform::HTTPBodyTooLargeError(
            error.limit(),
            "The workspace's answer is larger than the relay client's limit of " + describedSize(error.limit()) + ".");
    }

    if (response.status < 100 || response.status > 999) throw RelayError::invalidResponse();
    if (response.status >= 200 && response.status <= 299) co_return std::move(response.body);
    std::optional<JSONValue> value;
    try {
        value = JSONValue::parse(response.body);
    } catch (const std::exception&) {
        // A body that is not JSON carries no message.
    }
    if (response.status == 403 && isMembershipRevoked(value)) throw RelayError::membershipRevoked();
    throw RelayError::server(response.status, serverMessage(value, response.status));
}

}  // namespace kelo
