// The web-authentication sheet: shows an authorisation page and ends with the first URL of
// the application's callback scheme, or an error. An interface, so that the desktop side
// chooses how the page is shown (SystemBrowserSheet by default, a redirect-following sheet
// in tests).
#pragma once

#include <boost/url/url.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelo::platform {

/// What a sheet ends with when the user closed it, or when it was cancelled.
class WebAuthenticationSessionError : public std::runtime_error {
public:
    enum class Code : int { canceledLogin = 1 };

    explicit WebAuthenticationSessionError(Code code)
        : std::runtime_error("The web authentication session was cancelled."), code_(code) {}
    [[nodiscard]] Code code() const noexcept { return code_; }

private:
    Code code_;
};

/// One sheet for one authorisation URL.
class WebAuthenticationSession {
public:
    /// Called at most once: with the callback URL (possibly with an error as well), or with
    /// only an error (WebAuthenticationSessionError for a closed or cancelled sheet, or the
    /// platform's own error), or with neither. It may run on any thread, also from inside
    /// start() or cancel(); it must not call back into the session.
    using Completion = std::function<void(std::optional<boost::urls::url> callback, std::exception_ptr error)>;

    virtual ~WebAuthenticationSession() = default;

    /// Shows the page. False when it cannot be shown: the completion is then never called.
    /// Called once.
    virtual bool start() = 0;

    /// Closes the sheet: a sheet that has not completed yet completes with canceledLogin.
    virtual void cancel() = 0;

protected:
    WebAuthenticationSession() = default;
    WebAuthenticationSession(const WebAuthenticationSession&) = default;
    WebAuthenticationSession& operator=(const WebAuthenticationSession&) = default;
};

/// Makes sheets. The pages share the browser's cookies and existing logins.
class WebAuthenticationSheet {
public:
    virtual ~WebAuthenticationSheet() = default;

    /// A sheet that is to show `url` and end with the first URL whose scheme is
    /// `callbackScheme`. Not shown until started; the caller holds it until it completes.
    [[nodiscard]] virtual std::shared_ptr<WebAuthenticationSession> makeSession(boost::urls::url url,
                                                                                std::string callbackScheme,
                                                                                WebAuthenticationSession::Completion
                                                                                    completion) = 0;

protected:
    WebAuthenticationSheet() = default;
    WebAuthenticationSheet(const WebAuthenticationSheet&) = default;
    WebAuthenticationSheet& operator=(const WebAuthenticationSheet&) = default;
};

}  // namespace kelo::platform
