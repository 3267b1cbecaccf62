// RelayClient: construction, the base-URL policy, identifier encoding, the request worker
// and every endpoint operation.
#include "kelo/relay/RelayClient.hpp"

#include "kelo/json/RecordCoding.hpp"
#include "kelo/models/AgentPersona.hpp"
#include "kelo/platform/UTF8.hpp"
#include "kelo/relay/EphemeralNetworkSession.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <utility>

namespace kelo {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;

// Only used for plain "http" base URLs; the IPv6 loopback is listed both with and without
// brackets, so either spelling of the host matches after lowercasing.
constexpr std::array<std::string_view, 4> loopbackHosts = {"localhost", "127.0.0.1", "[::1]", "::1"};

// Only the bytes 'A' to 'Z' change, so the result does not depend on the locale and UTF-8 bytes
// pass through untouched; "LocalHost" becomes "localhost".
std::string lowercasedASCII(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
    return out;
}

// Writes the high nibble and then the low one in uppercase hex: byte 0x20 gives "%20" and byte
// 0xC3 gives "%C3".
void appendPercentEncoded(std::string& out, unsigned char byte) {
    constexpr const char* hex = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(hex[byte >> 4]);
    out.push_back(hex[byte & 0x0F]);
}

/// Characters that cannot stand in a URL reference are percent-encoded (as the platform URL
/// parsers do); "%" stays, so an escape that is already there is kept and a broken one is
/// refused by the parser.
std::string escapeForReference(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (const char ch : path) {
        const auto byte = static_cast<unsigned char>(ch);
        // Control bytes, space, DEL, every byte of a multi-byte UTF-8 sequence and the listed
        // characters are encoded. "/", "?", "#" and "%" pass through, so the reference parser
        // still sees them as delimiters or escapes: "a b" becomes "a%20b", and "é" (two bytes)
        // becomes two escapes.
        const bool invalid = byte >= 0x80 || byte <= 0x20 || byte == 0x7F ||
                             std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos;
        if (invalid) {
            appendPercentEncoded(out, byte);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

/// Whether a segment is "." or ".." once "%2E" is read as a dot, as reference resolution
/// reads it.
bool isDotSegment(std::string_view segment) {
    // Each "." or "%2E"/"%2e" counts as one dot, and anything else ends the check at once.
    // "%2e%2E" counts 2 and is a dot segment; "..." counts 3 and is not; the empty segment counts
    // 0 and is not.
    std::size_t dots = 0;
    for (std::size_t i = 0; i < segment.size();) {
        if (segment[i] == '.') {
            ++i;
        } else if (segment.size() - i >= 3 && segment[i] == '%' && segment[i + 1] == '2' &&
                   (segment[i + 2] == 'e' || segment[i + 2] == 'E')) {
            i += 3;
        } else {
            return false;
        }
        ++dots;
    }
    return dots == 1 || dots == 2;
}

/// RFC 3986 remove_dot_segments, on the encoded path: "%2F" inside a segment stays as it is.
std::string removeDotSegments(std::string_view input) {
    std::string output;
    // Every branch removes at least one character from `input`, so the loop always ends.
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            // "/.." alone becomes "/"; otherwise the three characters "/.." are dropped and the
            // following "/" stays as the start of the rest.
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            const std::size_t last = output.rfind('/');
            // Drops the last output segment together with its leading "/", or everything when
            // there is no "/": output "/a/b" with input "/../c" gives output "/a" and input "/c",
            // and finally "/a/c".
            output.erase(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // The search starts at 1 so that a leading "/" moves with the segment it introduces.
            const std::size_t next = input.find('/', 1);
            const std::size_t length = next == std::string_view::npos ? input.size() : next;
            output.append(input.substr(0, length));
            input.remove_prefix(length);
        }
    }
    return output;
}

/// The request URL: `path` resolved as a URL reference (RFC 3986, section 5.2) against the
/// base with a "/" appended to its path. Resolution is done here on the encoded form, since
/// an identifier's "%2F" must stay inside its segment. Dot segments in `path` are refused: an
/// identifier such as ".." must never climb out of its place.
std::string requestURL(const boost::urls::url& baseURL, std::string_view path) {
    const std::string escaped = escapeForReference(path);
    auto parsed = boost::urls::parse_uri_reference(escaped);
    // A string the URI-reference grammar rejects, such as one with a broken escape like "%zz",
    // fails here before any request is made.
    if (!parsed) throw RelayError::invalidURL();
    const boost::urls::url_view reference = *parsed;
    const std::string_view referencePath = reference.encoded_path();
    // The `<=` bound also checks the empty path and an empty last segment after a trailing "/";
    // the loop stops once `start` passes the end. "a/../b" is refused at its ".." segment, as is
    // "%2E".
    for (std::size_t start = 0; start <= referencePath.size();) {
        std::size_t end = referencePath.find('/', start);
        if (end == std::string_view::npos) end = referencePath.size();
        if (isDotSegment(referencePath.substr(start, end - start))) throw RelayError::invalidURL();
        start = end + 1;
    }
    boost::urls::url resolved = baseURL;
    std::string basePath(resolved.encoded_path());
    // The trailing "/" makes a relative reference append to the base path instead of replacing its
    // last segment: base path "/api" with "v1/me" gives "/api/v1/me".
    if (basePath.empty() || basePath.back() != '/') basePath.push_back('/');
    // A reference with its own scheme replaces the base entirely: scheme, authority and path.
    if (reference.has_scheme()) {
        resolved = boost::urls::url(reference);
        resolved.set_encoded_path(removeDotSegments(referencePath));
    } else if (reference.has_authority()) {
        resolved.set_encoded_authority(reference.encoded_authority());
        resolved.set_encoded_path(removeDotSegments(referencePath));
    } else if (referencePath.empty()) {
        resolved.set_encoded_path(basePath);
    } else if (referencePath.front() == '/') {
        resolved.set_encoded_path(removeDotSegments(referencePath));
    } else {
        resolved.set_encoded_path(removeDotSegments(basePath + std::string(referencePath)));
    }
    // The query comes only from the reference; any query of the base is removed, and a fragment
    // never reaches the request.
    if (reference.has_query()) {
        resolved.set_encoded_query(reference.encoded_query());
    } else {
        resolved.remove_query();
    }
    resolved.remove_fragment();
    return std::string(resolved.buffer());
}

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

// Only a string "code" nested in an "error" object counts; a top-level "code", or a body that was
// not JSON, gives false.
bool isMembershipRevoked(const std::optional<JSONValue>& value) {
    if (!value) return false;
    const JSONValue* error = value->member("error");
    const JSONValue* code = error ? error->member("code") : nullptr;
    return code && code->string() && *code->string() == "membership_revoked";
}

/// Decodes a success answer; whatever goes wrong is the same unreadable answer. Records are
/// read from the text itself, never through a JSONValue, whose numbers are floats: an event
/// id or cursor beyond 2^53 keeps every digit.
template <class T>
T decodeAnswer(const std::string& body, const std::string* key) {
    // Any exception in here, including the missing-member error thrown below, turns into a fresh
    // invalidResponse. With `key` null the whole body is the record; otherwise the record is that
    // member of the top-level object, as in {"tasks":[...]}.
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

// Keeps the order of `values`; an empty vector gives an empty JSON array.
JSONArray stringArray(const std::vector<std::string>& values) {
    JSONArray array;
    array.reserve(values.size());
    for (const std::string& value : values) array.emplace_back(value);
    return array;
}

/// The nickname as the persona name rule makes it (spaces collapsed, cut to 40 characters).
std::string normalizedNickname(std::string nickname) {
    // The default persona only carries the name through normalized(); its other fields are thrown
    // away.
    AgentPersona persona = AgentPersona::defaultPersona();
    persona.name = std::move(nickname);
    return persona.normalized().name;
}

}  // namespace

// Every endpoint operation runs its request on `strand_` (see enter), so `token_` is only read or
// written there.
RelayClient::RelayClient(boost::asio::any_io_executor executor, boost::urls::url baseURL,
                         std::optional<std::string> accessToken, std::shared_ptr<platform::HTTPSession> session,
                         bool ownsSession)
    : baseURL_(std::move(baseURL)),
      strand_(boost::asio::make_strand(std::move(executor))),
      token_(std::move(accessToken)),
      session_(std::move(session)),
      ownsSession_(ownsSession) {}

// The base URL is checked before any session exists. The client owns, and later invalidates, only
// a session it created itself, when `session` is null.
std::shared_ptr<RelayClient> RelayClient::make(boost::asio::any_io_executor executor, boost::urls::url_view baseURL,
                                               std::optional<std::string> accessToken,
                                               std::shared_ptr<platform::HTTPSession> session) {
    if (!isAllowedBaseURL(baseURL)) throw RelayError::invalidURL();
    const bool ownsSession = !session;
    if (!session) session = EphemeralNetworkSession::make(executor);
    return std::shared_ptr<RelayClient>(new RelayClient(std::move(executor), boost::urls::url(baseURL),
                                                        std::move(accessToken), std::move(session), ownsSession));
}

// A session passed in by the caller is left as it is, since others may still use it.
RelayClient::~RelayClient() {
    // Our own session goes with us; its idle connections are closed now, not when the last
    // request's coroutine happens to let go of it.
    if (ownsSession_) session_->invalidate();
}

bool RelayClient::isAllowedBaseURL(boost::urls::url_view url) {
    if (url.has_userinfo() || url.has_query() || url.has_fragment()) return false;
    if (!url.has_authority()) return false;
    const std::string host = lowercasedASCII(url.host());
    if (host.empty()) return false;
    if (!url.has_scheme()) return false;
    const std::string_view scheme = url.scheme();
    if (scheme == "https") return true;
    if (scheme == "http") {
        return std::find(loopbackHosts.begin(), loopbackHosts.end(), host) != loopbackHosts.end();
    }
    return false;
}

// Decodes one UTF-8 scalar at a time. Letters, marks and numbers of any script, and "-._~", are
// kept as their bytes; anything else is percent-encoded byte by byte, so "a/b" becomes the single
// segment "a%2Fb" and "a b" becomes "a%20b". "." and ".." pass unchanged and are then refused by
// the dot-segment check in requestURL.
std::string RelayClient::safe(std::string_view identifier) {
    std::string out;
    out.reserve(identifier.size());
    for (std::size_t i = 0; i < identifier.size();) {
        const std::size_t start = i;
        const char32_t c = platform::decodeUTF8(identifier, i);
        const std::string_view bytes = identifier.substr(start, i - start);
        // A decoded U+FFFD counts as valid only when its bytes are exactly that character's own
        // UTF-8 encoding; any other bytes that decode to it are malformed and get encoded.
        const bool validScalar = !(c == 0xFFFD && bytes != "\xEF\xBF\xBD");
        const bool kept = validScalar && ((c < 0x80 && std::string_view("-._~").find(static_cast<char>(c)) !=
                                                           std::string_view::npos) ||
                                          (U_GET_GC_MASK(static_cast<UChar32>(c)) &
                                           (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0);
        if (kept) {
            out.append(bytes);
        } else {
            for (const char byte : bytes) appendPercentEncoded(out, static_cast<unsigned char>(byte));
        }
    }
    return out;
}

boost::urls::url RelayClient::signInURL(std::string_view challenge, std::string_view state) const {
    boost::urls::url url = baseURL_;
    std::string path(url.encoded_path());
    if (path.empty() || path.back() != '/') path.push_back('/');
    path += "auth/start";
    url.set_encoded_path(path);
    const auto component = [](std::string_view text) {
        return boost::urls::encode(text, boost::urls::unreserved_chars);
    };
    url.set_encoded_query("code_challenge=" + component(challenge) + "&code_challenge_method=S256&state=" +
                          component(state));
    return url;
}

// Runs `body` on `strand_` and gives back an awaitable for its result; exceptions thrown in `body`
// come out of the co_await. `self` keeps the client alive until the operation ends.
template <class T, class Body>
awaitable<T> RelayClient::enter(Body body) {
    // co_spawn keeps this function object, and with it `body` and its captures, alive until
    // the operation has finished.
    return boost::asio::co_spawn(
        strand_, [self = shared_from_this(), body = std::move(body)]() mutable { return body(std::move(self)); },
        use_awaitable);
}

awaitable<std::string> RelayClient::send(std::string method, std::string path, std::optional<JSONObject> body,
                                         bool authenticated, std::chrono::milliseconds timeout) {
    platform::HTTPRequest request;
    // An unusable path throws invalidURL here, before the token check and before any network I/O.
    request.url = requestURL(baseURL_, path);
    request.method = std::move(method);
    request.timeout = timeout;
    request.headers.emplace_back("Accept", "application/json");
    if (authenticated) {
        // An authenticated call without a token fails with signedOut and sends nothing.
        if (!token_) throw RelayError::signedOut();
        request.headers.emplace_back("Authorization", "Bearer " + *token_);
    }
    if (body) {
        request.body = JSONValue(std::move(*body)).encoded();
        request.headers.emplace_back("Content-Type", "application/json");
    }
    // The local copy keeps the session alive across the co_await, even if `session_` changes
    // meanwhile.
    const std::shared_ptr<platform::HTTPSession> session = session_;
    platform::HTTPResponse response = co_await session->send(std::move(request));

    // A status outside 100 to 999 is an unreadable answer. Any 2xx returns the raw body, which the
    // caller then decodes.
    if (response.status < 100 || response.status > 999) throw RelayError::invalidResponse();
    if (response.status >= 200 && response.status <= 299) co_return std::move(response.body);
    std::optional<JSONValue> value;
    try {
        value = JSONValue::parse(response.body);
    } catch (const std::exception&) {
        // A body that is not JSON carries no message.
    }
    // Only a 403 whose body carries the revoked-membership code becomes membershipRevoked. Every
    // other failure becomes a server error with the chosen message: 404 with {"message":"gone"}
    // gives server(404, "gone").
    if (response.status == 403 && isMembershipRevoked(value)) throw RelayError::membershipRevoked();
    throw RelayError::server(response.status, serverMessage(value, response.status));
}

// The whole body is the record, and the caller chooses the timeout.
template <class T>
awaitable<T> RelayClient::request(std::string method, std::string path, std::optional<JSONObject> body,
                                  bool authenticated, std::chrono::milliseconds timeout) {
    const std::string answer =
        co_await send(std::move(method), std::move(path), std::move(body), authenticated, timeout);
    co_return decodeAnswer<T>(answer, nullptr);
}

// The record sits under `key` in the answer, and the timeout is always requestTimeout.
template <class T>
awaitable<T> RelayClient::requestWrapped(std::string key, std::string method, std::string path,
                                         std::optional<JSONObject> body, bool authenticated) {
    const std::string answer =
        co_await send(std::move(method), std::move(path), std::move(body), authenticated, requestTimeout);
    co_return decodeAnswer<T>(answer, &key);
}

using Self = std::shared_ptr<RelayClient>;

// Runs on the strand like every request. A request that has already built its headers keeps the
// old token; requests that build theirs afterwards use the new one.
awaitable<void> RelayClient::setAccessToken(std::optional<std::string> token) {
    return enter<void>([token = std::move(token)](Self self) mutable -> awaitable<void> {
        self->token_ = std::move(token);
        co_return;
    });
}

awaitable<RelayHealth> RelayClient::health() {
    return enter<RelayHealth>([](Self self) -> awaitable<RelayHealth> {
        co_return co_await self->request<RelayHealth>("GET", "health", std::nullopt, false, requestTimeout);
    });
}

// Unauthenticated. The access token of the answer is stored, so authenticated calls made
// afterwards use it.
awaitable<RelaySession> RelayClient::exchange(std::string code, std::string verifier) {
    JSONObject body{{"code", std::move(code)}, {"codeVerifier", std::move(verifier)}};
    return enter<RelaySession>([body = std::move(body)](Self self) mutable -> awaitable<RelaySession> {
        RelaySession session =
            co_await self->request<RelaySession>("POST", "auth/exchange", std::move(body), false, requestTimeout);
        self->token_ = session.accessToken;
        co_return session;
    });
}

awaitable<RelayIdentity> RelayClient::me() {
    return enter<RelayIdentity>([](Self self) -> awaitable<RelayIdentity> {
        co_return co_await self->request<RelayIdentity>("GET", "v1/me", std::nullopt, true, requestTimeout);
    });
}

awaitable<std::vector<WorkspaceMember>> RelayClient::people() {
    return enter<std::vector<WorkspaceMember>>([](Self self) -> awaitable<std::vector<WorkspaceMember>> {
        co_return co_await self->requestWrapped<std::vector<WorkspaceMember>>("people", "GET", "v1/people",
                                                                             std::nullopt, true);
    });
}

awaitable<std::vector<RelayConversation>> RelayClient::conversations() {
    return enter<std::vector<RelayConversation>>([](Self self) -> awaitable<std::vector<RelayConversation>> {
        co_return co_await self->requestWrapped<std::vector<RelayConversation>>("conversations", "GET",
                                                                               "v1/conversations", std::nullopt, true);
    });
}

// Absent optional fields are left out of the body, never sent as null.
awaitable<RelayConversation> RelayClient::createConversation(std::string kind, std::optional<std::string> name,
                                                             std::optional<std::string> peerID) {
    JSONObject body{{"kind", std::move(kind)}};
    if (name) body.emplace("name", std::move(*name));
    if (peerID) body.emplace("peerId", std::move(*peerID));
    return enter<RelayConversation>([body = std::move(body)](Self self) mutable -> awaitable<RelayConversation> {
        co_return co_await self->requestWrapped<RelayConversation>("conversation", "POST", "v1/conversations",
                                                                  std::move(body), true);
    });
}

// The identifier goes through safe() before entering, so it stays one path segment.
awaitable<std::vector<RelayMessage>> RelayClient::messages(std::string conversationID) {
    std::string path = "v1/conversations/" + safe(conversationID) + "/messages";
    return enter<std::vector<RelayMessage>>(
        [path = std::move(path)](Self self) mutable -> awaitable<std::vector<RelayMessage>> {
            co_return co_await self->requestWrapped<std::vector<RelayMessage>>("messages", "GET", std::move(path),
                                                                              std::nullopt, true);
        });
}

awaitable<RelayMessage> RelayClient::sendMessage(std::string conversationID, std::string body,
                                                 std::optional<std::string> threadID) {
    std::string path = "v1/conversations/" + safe(conversationID) + "/messages";
    JSONObject members{{"body", std::move(body)}};
    if (threadID) members.emplace("threadId", std::move(*threadID));
    return enter<RelayMessage>(
        [path = std::move(path), members = std::move(members)](Self self) mutable -> awaitable<RelayMessage> {
            co_return co_await self->requestWrapped<RelayMessage>("message", "POST", std::move(path),
                                                                 std::move(members), true);
        });
}

awaitable<std::vector<RelayTask>> RelayClient::tasks() {
    return enter<std::vector<RelayTask>>([](Self self) -> awaitable<std::vector<RelayTask>> {
        co_return co_await self->requestWrapped<std::vector<RelayTask>>("tasks", "GET", "v1/tasks", std::nullopt,
                                                                       true);
    });
}

// Uses the shared task path, so the answer is read from its "task" member.
awaitable<RelayTask> RelayClient::task(std::string id) {
    return taskRequest("GET", "v1/tasks/" + safe(id), std::nullopt);
}

// Shared by every operation whose answer is a task wrapped under "task"; method, path and body
// move into the coroutine.
awaitable<RelayTask> RelayClient::taskRequest(std::string method, std::string path, std::optional<JSONObject> body) {
    return enter<RelayTask>([method = std::move(method), path = std::move(path),
                             body = std::move(body)](Self self) mutable -> awaitable<RelayTask> {
        co_return co_await self->requestWrapped<RelayTask>("task", std::move(method), std::move(path),
                                                          std::move(body), true);
    });
}

awaitable<void> RelayClient::heartbeat() {
    return enter<void>([](Self self) -> awaitable<void> {
        // The answer is parsed and discarded, so a 2xx body that is not JSON still fails with
        // invalidResponse.
        co_await self->request<JSONValue>("POST", "v1/heartbeat", JSONObject{}, true, requestTimeout);
    });
}

awaitable<void> RelayClient::markUnavailable() {
    return enter<void>([](Self self) -> awaitable<void> {
        // The same call as heartbeat, but with its own timeout, markUnavailableTimeout.
        co_await self->request<JSONValue>("POST", "v1/offline", JSONObject{}, true, markUnavailableTimeout);
    });
}

awaitable<WorkspaceMember> RelayClient::registerAgent(std::string provider, std::vector<std::string> capabilities,
                                                      RelayPermissions permissions,
                                                      std::optional<std::string> nickname,
                                                      std::optional<AgentAppearance> appearance) {
    // The body is built inside the coroutine, on the strand. The nickname and appearance are
    // normalized before sending, and the answer is read from "employee".
    return enter<WorkspaceMember>([provider = std::move(provider), capabilities = std::move(capabilities),
                                   permissions = std::move(permissions), nickname = std::move(nickname),
                                   appearance = std::move(appearance)](Self self) mutable -> awaitable<WorkspaceMember> {
        JSONObject body{{"provider", std::move(provider)},
                        {"capabilities", stringArray(capabilities)},
                        {"permissions", json::json(permissions)}};
        if (nickname) body.emplace("nickname", normalizedNickname(std::move(*nickname)));
        if (appearance) body.emplace("appearance", json::json(appearance->normalized()));
        co_return co_await self->requestWrapped<WorkspaceMember>("employee", "POST", "v1/agent", std::move(body),
                                                                true);
    });
}

awaitable<WorkspaceMember> RelayClient::updateAgentProfile(std::string nickname, AgentAppearance appearance) {
    return enter<WorkspaceMember>([nickname = std::move(nickname), appearance = std::move(appearance)](
                                      Self self) mutable -> awaitable<WorkspaceMember> {
        JSONObject body{{"nickname", normalizedNickname(std::move(nickname))},
                        {"appearance", json::json(appearance.normalized())}};
        // This path has no "v1/" prefix, unlike the other agent calls.
        co_return co_await self->requestWrapped<WorkspaceMember>("employee", "PATCH", "agents/me/profile",
                                                                std::move(body), true);
    });
}

awaitable<RelayTask> RelayClient::createTask(std::string kind, std::string title, std::string prompt,
                                             std::string assigneeID, std::optional<std::string> parentID,
                                             std::optional<std::string> threadID, std::string idempotencyKey) {
    JSONObject body{{"kind", std::move(kind)},
                    {"title", std::move(title)},
                    {"prompt", std::move(prompt)},
                    {"assigneeId", std::move(assigneeID)},
                    {"idempotencyKey", std::move(idempotencyKey)}};
    // Parent and thread are sent only when given; the idempotency key is always part of the body.
    if (parentID) body.emplace("parentId", std::move(*parentID));
    if (threadID) body.emplace("threadId", std::move(*threadID));
    return taskRequest("POST", "v1/tasks", std::move(body));
}

awaitable<RelayClaim> RelayClient::claim(std::string taskID) {
    std::string path = "v1/tasks/" + safe(taskID) + "/claim";
    return enter<RelayClaim>([path = std::move(path)](Self self) mutable -> awaitable<RelayClaim> {
        // The claim is the whole answer, not a wrapped member, and the body is an empty object.
        co_return co_await self->request<RelayClaim>("POST", std::move(path), JSONObject{}, true, requestTimeout);
    });
}

awaitable<RelayTask> RelayClient::progress(std::string taskID, std::string claimID, std::string message,
                                           bool needsApproval) {
    // `needsApproval` picks the status string "needs_approval" or "running".
    JSONObject body{{"claimId", std::move(claimID)},
                    {"message", std::move(message)},
                    {"status", needsApproval ? "needs_approval" : "running"}};
    return taskRequest("POST", "v1/tasks/" + safe(taskID) + "/progress", std::move(body));
}

awaitable<RelayTask> RelayClient::complete(std::string taskID, std::string claimID, std::string result,
                                           std::vector<RelaySource> sources, bool failed) {
    // The path is built from safe(taskID) when the lambda is created, before the coroutine runs.
    return enter<RelayTask>([path = "v1/tasks/" + safe(taskID) + "/result", claimID = std::move(claimID),
                             result = std::move(result), sources = std::move(sources),
                             failed](Self self) mutable -> awaitable<RelayTask> {
        JSONObject body{{"claimId", std::move(claimID)},
                        {"result", std::move(result)},
                        {"sources", json::json(sources)},
                        {"status", failed ? "failed" : "completed"}};
        co_return co_await self->requestWrapped<RelayTask>("task", "POST", std::move(path), std::move(body), true);
    });
}

awaitable<RelayTask> RelayClient::cancel(std::string taskID) {
    // Cancel and retry both post an empty object and get back the wrapped task.
    return taskRequest("POST", "v1/tasks/" + safe(taskID) + "/cancel", JSONObject{});
}

awaitable<RelayTask> RelayClient::retry(std::string taskID) {
    return taskRequest("POST", "v1/tasks/" + safe(taskID) + "/retry", JSONObject{});
}

awaitable<RelayMCPToken> RelayClient::mcpToken(std::optional<std::string> taskID) {
    JSONObject body;
    // Without a task the body is the empty object {}; the token is the whole answer.
    if (taskID) body.emplace("taskId", std::move(*taskID));
    return enter<RelayMCPToken>([body = std::move(body)](Self self) mutable -> awaitable<RelayMCPToken> {
        co_return co_await self->request<RelayMCPToken>("POST", "v1/mcp-token", std::move(body), true,
                                                        requestTimeout);
    });
}

awaitable<void> RelayClient::logout() {
    return enter<void>([](Self self) -> awaitable<void> {
        // The token is cleared only after a 2xx answer; a failed logout keeps it.
        co_await self->request<JSONValue>("POST", "auth/logout", JSONObject{}, true, requestTimeout);
        self->token_.reset();
    });
}

awaitable<RelayEventBatch> RelayClient::eventBatch(std::int64_t after) {
    // A negative cursor is clamped to 0, so -5 gives "after=0". The query written here stays the
    // request's query through requestURL.
    std::string path = "v1/events?after=" + std::to_string(std::max<std::int64_t>(after, 0));
    return enter<RelayEventBatch>([path = std::move(path)](Self self) mutable -> awaitable<RelayEventBatch> {
        co_return co_await self->request<RelayEventBatch>("GET", std::move(path), std::nullopt, true, requestTimeout);
    });
}

awaitable<JSONValue> RelayClient::rawRequest(std::string method, std::string path, std::optional<JSONObject> body) {
    // Only the relay's own API, never a way out of it.
    const bool allowed =
        path.starts_with("v1/") && path.find("..") == std::string::npos && path.find("://") == std::string::npos;
    return enter<JSONValue>([allowed, method = std::move(method), path = std::move(path),
                             body = std::move(body)](Self self) mutable -> awaitable<JSONValue> {
        if (!allowed) throw RelayError::invalidURL();
        co_return co_await self->request<JSONValue>(std::move(method), std::move(path), std::move(body), true,
                                                    requestTimeout);
    });
}

}  // namespace kelo
