// WebAuthenticationCoordinator: runs at most one web-authentication sheet at a time and
// turns its end into the callback URL or a NativeAuthError.
#pragma once

#include "kelo/auth/NativeAuthError.hpp"
#include "kelo/platform/WebAuthenticationSheet.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

namespace kelo {

/// Lives on the main actor: `mainActor` must be a serial executor (a strand, or an
/// io_context run by one thread); every operation runs there whatever thread calls it. Each
/// sign-in flow owns its own coordinator, so flows never block each other.
///
/// On an io_context run by several threads, await its operations from a coroutine that runs on
/// a strand: a cancellation of the awaiting coroutine (a call raced against a timeout, say) must
/// be emitted where that coroutine runs, as Asio requires.
class WebAuthenticationCoordinator : public std::enable_shared_from_this<WebAuthenticationCoordinator> {
public:
    /// The scheme whose first URL ends a sheet.
    static constexpr std::string_view callbackScheme = "kelo";

    static std::shared_ptr<WebAuthenticationCoordinator> make(boost::asio::any_io_executor mainActor,
                                                              std::shared_ptr<platform::WebAuthenticationSheet> sheets);
    WebAuthenticationCoordinator(const WebAuthenticationCoordinator&) = delete;
    WebAuthenticationCoordinator& operator=(const WebAuthenticationCoordinator&) = delete;

    /// Shows a sheet for `url` and returns the callback URL it ends with, even when it
    /// reports an error as well. Fails with alreadyActive while this coordinator's sheet is
    /// open (that sheet goes on), startFailed when the sheet cannot be shown, cancelled when
    /// it was closed or cancelled, invalidCallback when it ended with neither URL nor error,
    /// and passes any other error of the sheet through unchanged.
    boost::asio::awaitable<boost::urls::url> authenticate(boost::urls::url url);

    /// Closes the open sheet, if any; the waiting authenticate() then fails with cancelled.
    /// Takes effect on the main actor: at once when called there, otherwise soon after.
    void cancel();

private:
    WebAuthenticationCoordinator(boost::asio::any_io_executor mainActor,
                                 std::shared_ptr<platform::WebAuthenticationSheet> sheets);

    boost::asio::awaitable<boost::urls::url> show(boost::urls::url url);
    void forget(std::uint64_t attempt);

    const boost::asio::any_io_executor mainActor_;
    const std::shared_ptr<platform::WebAuthenticationSheet> sheets_;
    // Main-actor state.
    std::shared_ptr<platform::WebAuthenticationSession> activeSession_;
    /// Which attempt `activeSession_` belongs to, so that the late end of a cancelled sheet
    /// never forgets a newer one.
    std::uint64_t activeAttempt_ = 0;
    std::uint64_t attempts_ = 0;
};

}  // namespace kelo
