// The fake Slack: OAuth page, token exchange and refresh, search; and the redirect-following sheet.
#include "fakes/FakeSlack.hpp"

#include "kelo/json/JSONValue.hpp"
#include "kelo/platform/HTTPSession.hpp"
#include "kelo/platform/OneShot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <stdexcept>
#include <utility>

// GCC 12 warns wrongly about the coroutine frames' own operator new and delete once they are
// inlined (https://gcc.gnu.org/bugzilla/show_bug.cgi?id=109224).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kelo::test {
namespace {

namespace asio = boost::asio;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

/// Form decoding as a web server does it: "%XX" is a byte and "+" a space.
std::string formDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::map<std::string, std::string> formFields(std::string_view text) {
    std::map<std::string, std::string> fields;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        const auto eq = pair.find('=');
        fields[formDecode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : formDecode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return fields;
}

std::string s256(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    unsigned char encoded[64] = {};
    const int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
    std::string text(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

std::string percentEncoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

FakeResponse slackError(const std::string& code) {
    return FakeResponse::json(JSONValue(JSONObject{{"ok", false}, {"error", code}}).encoded());
}

}  // namespace

FakeSlack::FakeSlack() {
    const auto issued = authority_.issue({"localhost"}, {"127.0.0.1"});
    server_ = std::make_unique<FakeRelay>(issued.certificateFile, issued.keyFile);
    server_->handle("GET", "/oauth/v2/authorize", [this](const RecordedRequest& request) { return authorize(request); });
    server_->handle("POST", "/api/oauth.v2.access", [this](const RecordedRequest& request) { return exchange(request); });
    server_->handle("POST", "/api/assistant.search.context",
                    [this](const RecordedRequest& request) { return searchAnswer(request); });
}

FakeSlack::~FakeSlack() = default;

std::string FakeSlack::authorizeURL() const { return server_->baseURL() + "/oauth/v2/authorize"; }
std::string FakeSlack::webAPIBase() const { return server_->baseURL() + "/api/"; }
const std::string& FakeSlack::certificateAuthorityFile() const { return authority_.certificateFile(); }

void FakeSlack::setGrant(FakeSlackGrant grant) {
    std::lock_guard lock(mutex_);
    grant_ = std::move(grant);
}

void FakeSlack::setSearchAnswer(std::string json) {
    std::lock_guard lock(mutex_);
    searchAnswer_ = std::move(json);
}

void FakeSlack::denyNextAuthorization(std::string error) {
    std::lock_guard lock(mutex_);
    denial_ = std::move(error);
}

void FakeSlack::revokeTokens() {
    std::lock_guard lock(mutex_);
    accessTokens_.clear();
    refreshToken_.clear();
}

void FakeSlack::enqueue(const std::string& method, FakeResponse response) {
    server_->enqueue("POST", "/api/" + method, std::move(response));
}

FakeResponse FakeSlack::error(const std::string& code) { return slackError(code); }

FakeResponse FakeSlack::rateLimited(std::optional<std::string> retryAfter) {
    FakeResponse response = FakeResponse::json(R"({"ok":false,"error":"ratelimited"})", 429);
    if (retryAfter) response.headers.emplace_back("Retry-After", *retryAfter);
    return response;
}

std::vector<RecordedRequest> FakeSlack::calls(const std::string& method) const {
    std::vector<RecordedRequest> matching;
    for (auto& request : server_->requests()) {
        if (request.path() == "/api/" + method) matching.push_back(std::move(request));
    }
    return matching;
}

std::vector<RecordedRequest> FakeSlack::authorizations() const {
    std::vector<RecordedRequest> matching;
    for (auto& request : server_->requests()) {
        if (request.path() == "/oauth/v2/authorize") matching.push_back(std::move(request));
    }
    return matching;
}

std::string FakeSlack::currentAccessToken() const {
    std::lock_guard lock(mutex_);
    return currentAccessToken_;
}

FakeResponse FakeSlack::authorize(const RecordedRequest& request) {
    auto query = formFields(request.query());
    std::lock_guard lock(mutex_);
    std::string location = "kelo://slack/callback?";
    if (denial_) {
        location += "error=" + percentEncoded(*denial_);
        denial_.reset();
    } else {
        const std::string code = "code-" + std::to_string(++issued_);
        codes_[code] = Code{query["client_id"], query["redirect_uri"], query["code_challenge"]};
        location += "code=" + code;
    }
    location += "&state=" + percentEncoded(query["state"]);
    FakeResponse response;
    response.status = 302;
    response.headers = {{"Location", location}};
    return response;
}

FakeResponse FakeSlack::tokenAnswer(bool refresh) {
    // Called with the mutex held.
    accessTokens_.clear();  // Only the newest token works.
    currentAccessToken_ = "xoxp-" + std::to_string(++issued_);
    accessTokens_.insert(currentAccessToken_);
    JSONObject user{{"id", grant_.userID}, {"scope", grant_.scope}, {"access_token", currentAccessToken_},
                    {"token_type", "user"}};
    if (const auto lifetime = refresh && grant_.refreshedExpiresIn ? grant_.refreshedExpiresIn : grant_.expiresIn)
        user.insert_or_assign("expires_in", *lifetime);
    if (grant_.refreshTokens) {
        refreshToken_ = "xoxe-" + std::to_string(++issued_);
        user.insert_or_assign("refresh_token", refreshToken_);
    }
    JSONObject root{{"ok", true}, {"app_id", "A0123"}};
    if (grant_.nested) {
        root.insert_or_assign("authed_user", std::move(user));
    } else {
        for (auto& [name, value] : user) root.insert_or_assign(name, value);
    }
    if (!refresh && grant_.team)
        root.insert_or_assign("team", JSONObject{{"id", grant_.teamID}, {"name", grant_.teamName}});
    return FakeResponse::json(JSONValue(std::move(root)).encoded());
}

FakeResponse FakeSlack::exchange(const RecordedRequest& request) {
    auto form = formFields(request.body);
    std::lock_guard lock(mutex_);
    if (form["grant_type"] == "refresh_token") {
        if (form["refresh_token"].empty() || form["refresh_token"] != refreshToken_) return slackError("invalid_refresh_token");
        return tokenAnswer(/*refresh=*/true);
    }
    const auto code = codes_.find(form["code"]);
    if (code == codes_.end()) return slackError("invalid_code");
    const Code issued = code->second;
    codes_.erase(code);  // A code serves once.
    if (form["client_id"] != issued.clientID) return slackError("invalid_client_id");
    if (form["redirect_uri"] != issued.redirectURI) return slackError("bad_redirect_uri");
    if (s256(form["code_verifier"]) != issued.challenge) return slackError("invalid_code_verifier");
    return tokenAnswer(/*refresh=*/false);
}

FakeResponse FakeSlack::searchAnswer(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    const auto authorization = request.header("Authorization").value_or("");
    const std::string bearer = "Bearer ";
    if (authorization.rfind(bearer, 0) != 0 || !accessTokens_.contains(authorization.substr(bearer.size())))
        return slackError("invalid_auth");
    return FakeResponse::json(searchAnswer_);
}

// The sheet.

struct RedirectFollowingSheet::Shared {
    asio::any_io_executor executor;
    std::string certificateAuthorityFile;
    std::mutex mutex;
    bool held = false;
    bool closed = false;
    std::size_t started = 0;
    std::vector<platform::OneShot<void>> waiting;
};

namespace {

class FollowingSession : public platform::WebAuthenticationSession,
                         public std::enable_shared_from_this<FollowingSession> {
public:
    FollowingSession(std::shared_ptr<RedirectFollowingSheet::Shared> sheet, boost::urls::url url, std::string scheme,
                     Completion completion)
        : sheet_(std::move(sheet)), url_(std::move(url)), scheme_(std::move(scheme)), completion_(std::move(completion)) {}

    bool start() override {
        {
            std::lock_guard lock(sheet_->mutex);
            ++sheet_->started;
            if (sheet_->held) {
                sheet_->waiting.push_back(gate_);
            } else {
                gate_.resume();
            }
        }
        asio::co_spawn(sheet_->executor, run(shared_from_this()), asio::detached);
        return true;
    }

    void cancel() override {
        finish(std::nullopt, std::make_exception_ptr(platform::WebAuthenticationSessionError(
                                 platform::WebAuthenticationSessionError::Code::canceledLogin)));
        gate_.resume();
    }

private:
    void finish(std::optional<boost::urls::url> callback, std::exception_ptr error) {
        if (!done_.exchange(true)) completion_(std::move(callback), std::move(error));
    }

    static asio::awaitable<void> run(std::shared_ptr<FollowingSession> self) {
        std::shared_ptr<platform::HTTPSession> http;
        try {
            auto opened = self->gate_.value();
            co_await std::move(opened);
            {
                std::lock_guard lock(self->sheet_->mutex);
                if (self->sheet_->closed) self->cancel();
            }
            if (self->done_) co_return;
            http = platform::HTTPSession::make(self->sheet_->executor,
                                               platform::HTTPSessionOptions{self->sheet_->certificateAuthorityFile});
            boost::urls::url current = self->url_;
            for (int hop = 0; hop < 10; ++hop) {
                platform::HTTPRequest request;
                request.url = std::string(current.buffer());
                auto sent = http->send(std::move(request));
                const platform::HTTPResponse response = co_await std::move(sent);
                const auto location = response.header("Location");
                if (response.status / 100 != 3 || !location) break;
                const auto reference = boost::urls::parse_uri_reference(*location);
                if (!reference) break;
                boost::urls::url next;
                if (!boost::urls::resolve(current, *reference, next)) break;
                if (next.scheme() == self->scheme_) {
                    http->invalidate();
                    self->finish(std::move(next), nullptr);
                    co_return;
                }
                current = std::move(next);
            }
            http->invalidate();
            self->finish(std::nullopt, std::make_exception_ptr(std::runtime_error("The page did not lead back.")));
        } catch (...) {
            if (http) http->invalidate();
            self->finish(std::nullopt, std::current_exception());
        }
    }

    std::shared_ptr<RedirectFollowingSheet::Shared> sheet_;
    boost::urls::url url_;
    std::string scheme_;
    Completion completion_;
    platform::OneShot<void> gate_;
    std::atomic<bool> done_{false};
};

}  // namespace

RedirectFollowingSheet::RedirectFollowingSheet(asio::any_io_executor executor, std::string certificateAuthorityFile)
    : shared_(std::make_shared<Shared>()) {
    shared_->executor = std::move(executor);
    shared_->certificateAuthorityFile = std::move(certificateAuthorityFile);
}

RedirectFollowingSheet::~RedirectFollowingSheet() {
    std::vector<platform::OneShot<void>> waiting;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
        waiting.swap(shared_->waiting);
    }
    for (const auto& gate : waiting) gate.resume();
}

std::shared_ptr<platform::WebAuthenticationSession> RedirectFollowingSheet::makeSession(
    boost::urls::url url, std::string callbackScheme, platform::WebAuthenticationSession::Completion completion) {
    return std::make_shared<FollowingSession>(shared_, std::move(url), std::move(callbackScheme), std::move(completion));
}

void RedirectFollowingSheet::hold() {
    std::lock_guard lock(shared_->mutex);
    shared_->held = true;
}

void RedirectFollowingSheet::release() {
    std::vector<platform::OneShot<void>> waiting;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->held = false;
        waiting.swap(shared_->waiting);
    }
    for (const auto& gate : waiting) gate.resume();
}

std::size_t RedirectFollowingSheet::started() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->started;
}

}  // namespace kelo::test
