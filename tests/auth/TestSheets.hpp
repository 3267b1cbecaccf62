// Web-authentication sheets for tests: one that follows the authorisation page's redirects
// over HTTP as a browser would, and one that the test ends by hand.
#pragma once

#include "kelo/platform/WebAuthenticationSheet.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelo::test {

/// The page answered without redirecting to the application.
class NoCallbackError : public std::runtime_error {
public:
    explicit NoCallbackError(int status)
        : std::runtime_error("The page answered " + std::to_string(status) + " without a redirect.") {}
};

/// Loads the page with GET and follows each redirect's Location (resolved against the page's
/// URL) until one uses the callback scheme: that URL ends the sheet. Cookies and redirects are
/// the sheet's own business, as in a browser; the HTTP session follows none itself. Ends with
/// NoCallbackError for an answer without a Location, the transport's error for a failed
/// request, canceledLogin when cancelled (aborting the request in flight).
class RedirectFollowingSheet : public platform::WebAuthenticationSheet,
                               public std::enable_shared_from_this<RedirectFollowingSheet> {
public:
    static std::shared_ptr<RedirectFollowingSheet> make(boost::asio::any_io_executor executor);

    std::shared_ptr<platform::WebAuthenticationSession> makeSession(
        boost::urls::url url, std::string callbackScheme,
        platform::WebAuthenticationSession::Completion completion) override;

    /// Every page URL a sheet was made for, in order.
    [[nodiscard]] std::vector<std::string> pages() const;
    /// Requests sent by all sheets so far.
    [[nodiscard]] std::size_t requestCount() const;

private:
    class Sheet;
    explicit RedirectFollowingSheet(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

    boost::asio::any_io_executor executor_;
    mutable std::mutex mutex_;
    std::vector<std::string> pages_;
    std::size_t requests_ = 0;
};

/// Sheets that the test ends: each made sheet is recorded; start() answers `startSucceeds`;
/// cancel() ends an open sheet with canceledLogin, as real sheets do.
class ScriptedSheet : public platform::WebAuthenticationSheet {
public:
    class Session : public platform::WebAuthenticationSession {
    public:
        Session(boost::urls::url url, std::string callbackScheme, Completion completion, bool startSucceeds);
        bool start() override;
        void cancel() override;
        /// Ends the sheet (from any thread) unless it already ended; returns whether it did.
        bool finish(std::optional<boost::urls::url> callback, std::exception_ptr error);

        const boost::urls::url url;
        const std::string callbackScheme;
        [[nodiscard]] bool started() const;
        [[nodiscard]] bool cancelled() const;

    private:
        mutable std::mutex mutex_;
        Completion completion_;
        const bool startSucceeds_;
        bool started_ = false;
        bool cancelled_ = false;
    };

    bool startSucceeds = true;

    std::shared_ptr<platform::WebAuthenticationSession> makeSession(
        boost::urls::url url, std::string callbackScheme,
        platform::WebAuthenticationSession::Completion completion) override;

    /// The sheets made so far, in order.
    [[nodiscard]] std::vector<std::shared_ptr<Session>> sessions() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Session>> sessions_;
};

}  // namespace kelo::test
