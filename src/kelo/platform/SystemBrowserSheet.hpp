// SystemBrowserSheet: the default web-authentication sheet. It opens the authorisation page
// in the user's own browser (which keeps its cookies and logins) and completes when the
// desktop side hands over the callback URL that the browser sent to the application.
#pragma once

#include "kelo/platform/Environment.hpp"
#include "kelo/platform/WebAuthenticationSheet.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::platform {

/// The opener ran but reported that it could not open the page.
class BrowserOpenError : public std::runtime_error {
public:
    explicit BrowserOpenError(int status)
        : std::runtime_error("The web browser could not be opened (status " + std::to_string(status) + ")."),
          status_(status) {}
    /// The opener's exit status, or the signal that ended it.
    [[nodiscard]] int status() const noexcept { return status_; }

private:
    int status_;
};

struct SystemBrowserSheetOptions {
    /// The program that opens a URL in the user's browser, run with the URL as its only
    /// argument and never through a shell; looked up along the environment's PATH unless it
    /// holds a "/".
    std::string opener = "xdg-open";
    /// The opener's whole environment; this process's environment when not given.
    std::optional<Environment> environment;
};

/// Sheets show only "http" and "https" pages: any other scheme would hand the URL to
/// whatever program the desktop registered for it. A sheet completes with the URL handed
/// over, with canceledLogin when cancelled, or with BrowserOpenError when the opener exits
/// with a failure status before any callback arrived.
///
/// Thread-safe: every member may be called from any thread. The opener's exit is watched on
/// `executor`, which must run until the opener has exited, so the child is reaped.
class SystemBrowserSheet : public WebAuthenticationSheet, public std::enable_shared_from_this<SystemBrowserSheet> {
public:
    static std::shared_ptr<SystemBrowserSheet> make(boost::asio::any_io_executor executor,
                                                    SystemBrowserSheetOptions options = {});

    [[nodiscard]] std::shared_ptr<WebAuthenticationSession> makeSession(
        boost::urls::url url, std::string callbackScheme, WebAuthenticationSession::Completion completion) override;

    /// Hands over a URL that the application received for its callback scheme (as the
    /// desktop's URL handler passes it on). It goes to the open sheet of that scheme whose
    /// page URL carries the same "state" query value; when none does, to the only open sheet
    /// of that scheme. Returns whether a sheet took it: false for text that is no absolute
    /// URL, a scheme no open sheet waits for, or several open sheets none of which matches.
    bool handOver(std::string_view callbackURL);

private:
    class Sheet;

    SystemBrowserSheet(boost::asio::any_io_executor executor, SystemBrowserSheetOptions options);
    void opened(const std::shared_ptr<Sheet>& sheet);
    void closed(const Sheet* sheet);

    const boost::asio::any_io_executor executor_;
    const SystemBrowserSheetOptions options_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Sheet>> open_;  // started and not completed, oldest first
};

}  // namespace kelo::platform
