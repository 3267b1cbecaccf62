// What the relay client's own .cpp files share: the path resolution of the worker, entering
// the strand, and decoding answers. Not for includers of RelayClient.hpp.
#pragma once

#include "kelo/json/JSONValue.hpp"
#include "kelo/json/RecordCoding.hpp"
#include "kelo/relay/RelayClient.hpp"

#include "kelo/platform/AwaitOn.hpp"

#include <boost/url/url.hpp>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kelo {
namespace detail {

/// The request URL of `path`: `path` resolved as a URL reference (RFC 3986, section 5.2)
/// against `baseURL` with a "/" appended to its path. Throws RelayError::invalidURL when
/// `path` is no URL reference or holds a dot segment.
std::string requestURL(const boost::urls::url& baseURL, std::string_view path);

/// Decodes a success answer; whatever goes wrong is the same unreadable answer. Records are
/// read from the text itself, never through a JSONValue, whose numbers are floats: an event
/// id or cursor beyond 2^53 keeps every digit.
template <class T>
T decodeAnswer(const std::string& body, const std::string* key) {
    try {
        if constexpr (std::is_same_v<T, JSONValue>) {
            return JSONValue::parse(body);
        } else {
            json::Node node = json::Node::parse(body);
            if (!key) return json::read<T>(std::move(node));
            json::Node* member = node.member(*key);
            if (!member) throw RelayError::invalidResponse();
            return json::read<T>(std::move(*member));
        }
    } catch (...) {
        throw RelayError::invalidResponse();
    }
}

}  // namespace detail

template <class T, class Body>
boost::asio::awaitable<T> RelayClient::enter(Body body) {
    // The function object, and with it `body` and its captures, lives until the operation has
    // finished.
    return platform::awaitOn(
        strand_, [self = shared_from_this(), body = std::move(body)]() mutable { return body(std::move(self)); });
}

template <class T>
boost::asio::awaitable<T> RelayClient::request(std::string method, std::string path, std::optional<JSONObject> body,
                                               bool authenticated, std::chrono::milliseconds timeout) {
    const std::string answer =
        co_await send(std::move(method), std::move(path), std::move(body), authenticated, timeout);
    co_return detail::decodeAnswer<T>(answer, nullptr);
}

template <class T>
boost::asio::awaitable<T> RelayClient::requestWrapped(std::string key, std::string method, std::string path,
                                                      std::optional<JSONObject> body, bool authenticated) {
    const std::string answer =
        co_await send(std::move(method), std::move(path), std::move(body), authenticated, requestTimeout);
    co_return detail::decodeAnswer<T>(answer, &key);
}

}  // namespace kelo
