// Shared by the Slack tests: the service over the fake Slack on a running io_context.
#pragma once

#include "fakes/FakeSlack.hpp"
#include "kelo/auth/SlackCredentialStore.hpp"
#include "kelo/models/SlackError.hpp"
#include "kelo/platform/HTTPSession.hpp"
#include "kelo/slack/SlackService.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelo::test {

/// A credential store in memory whose operations can be made to fail.
class MemoryStore : public SlackCredentialStore {
public:
    void save(std::string_view bytes, std::string_view account) override {
        std::lock_guard lock(mutex_);
        if (failSave) throw std::runtime_error("save failed");
        items_[std::string(account)] = std::string(bytes);
    }
    std::optional<std::string> read(std::string_view account) override {
        std::lock_guard lock(mutex_);
        if (failRead) throw std::runtime_error("read failed");
        const auto it = items_.find(std::string(account));
        if (it == items_.end()) return std::nullopt;
        return it->second;
    }
    void remove(std::string_view account) override {
        std::lock_guard lock(mutex_);
        if (failRemove) throw std::runtime_error("remove failed");
        items_.erase(std::string(account));
    }
    [[nodiscard]] std::optional<std::string> item(const std::string& account) const {
        std::lock_guard lock(mutex_);
        const auto it = items_.find(account);
        if (it == items_.end()) return std::nullopt;
        return it->second;
    }
    void put(const std::string& account, std::string bytes) {
        std::lock_guard lock(mutex_);
        items_[account] = std::move(bytes);
    }

    bool failSave = false;
    bool failRead = false;
    bool failRemove = false;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> items_;
};

/// An io_context run by `threads` threads with a strand as the main actor, the fake Slack,
/// a memory store and a redirect-following sheet, and a service over them.
class SlackHarness {
public:
    explicit SlackHarness(int threads = 1)
        : main(boost::asio::make_strand(io)), work_(io.get_executor()),
          sheet(std::make_shared<RedirectFollowingSheet>(io.get_executor(), slack.certificateAuthorityFile())) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
        service = makeService();
    }

    ~SlackHarness() {
        // Everything holding sockets of the io_context goes before it stops.
        onMain([this] {
            service.reset();
            for (auto& session : sessions_) session->invalidate();
        });
        sessions_.clear();
        sheet.reset();
        work_.reset();
        // An endpoint whose owner let it go keeps listening: stop the loop rather than wait.
        io.stop();
        for (auto& thread : threads_) thread.join();
    }
    SlackHarness(const SlackHarness&) = delete;
    SlackHarness& operator=(const SlackHarness&) = delete;

    [[nodiscard]] SlackServiceSettings settings() const { return {slack.authorizeURL(), slack.webAPIBase()}; }

    /// A new service over the same store (or `other`) and sheet (or `sheets`), with a session
    /// of its own.
    std::shared_ptr<SlackService> makeService(std::shared_ptr<SlackCredentialStore> other = nullptr,
                                              std::shared_ptr<platform::WebAuthenticationSheet> sheets = nullptr) {
        auto http = platform::HTTPSession::make(io.get_executor(),
                                                platform::HTTPSessionOptions{slack.certificateAuthorityFile()});
        sessions_.push_back(http);
        return SlackService::make(main, other ? other : store, http, sheets ? sheets : sheet, settings());
    }

    /// Runs `operation` on the main actor and waits for its outcome.
    template <class T>
    T await(boost::asio::awaitable<T> operation) {
        return boost::asio::co_spawn(main, std::move(operation), boost::asio::use_future).get();
    }

    /// Starts `operation` on the main actor; the future gives its outcome.
    template <class T>
    std::future<T> begin(boost::asio::awaitable<T> operation) {
        return boost::asio::co_spawn(main, std::move(operation), boost::asio::use_future);
    }

    /// Runs `body` on the main actor and waits for it (its exception is rethrown here).
    template <class F>
    auto onMain(F body) -> decltype(body()) {
        std::packaged_task<decltype(body())()> task(std::move(body));
        auto result = task.get_future();
        boost::asio::post(main, [&task] { task(); });
        return result.get();
    }

    /// Connects through the fake with the client ID "client-1".
    SlackConnection connect(const std::string& clientID = "client-1") { return await(service->connect(clientID)); }

    [[nodiscard]] std::string version() {
        return onMain([this] { return service->authorizationVersion(); });
    }

    boost::asio::io_context io;
    boost::asio::strand<boost::asio::io_context::executor_type> main;
    FakeSlack slack;
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<platform::HTTPSession>> sessions_;

public:
    std::shared_ptr<RedirectFollowingSheet> sheet;
    std::shared_ptr<SlackService> service;
};

/// Polls `done` every 5 ms for up to 10 s.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

/// The error of type E that `body` throws; nothing when it throws none.
template <class E, class F>
std::optional<E> errorOf(F body) {
    try {
        body();
    } catch (const E& error) {
        return error;
    }
    return std::nullopt;
}

/// A SlackError's case and payload as text, for comparing whole.
inline std::string describeCase(const std::optional<SlackError>& error) {
    if (!error) return "no error";
    switch (error->errorCase()) {
        case SlackError::Case::response: return "response(" + error->code() + ")";
        case SlackError::Case::rateLimited: return "rateLimited(" + std::to_string(error->seconds()) + ")";
        case SlackError::Case::notConfigured: return "notConfigured";
        case SlackError::Case::notConnected: return "notConnected";
        case SlackError::Case::expired: return "expired";
        case SlackError::Case::reconnectRequired: return "reconnectRequired";
    }
    return "?";
}

/// The SlackError case that `body` fails with, as text.
template <class F>
std::string slackFailure(F body) {
    return describeCase(errorOf<SlackError>(body));
}

}  // namespace kelo::test
