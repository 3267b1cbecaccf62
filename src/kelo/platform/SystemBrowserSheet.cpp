// SystemBrowserSheet: the page goes to the user's browser through the opener program; the
// callback comes back through handOver().
#include "kelo/platform/SystemBrowserSheet.hpp"

#include "kelo/platform/ChildProcess.hpp"
#include "kelo/platform/URLQuery.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include <algorithm>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace kelo::platform {
namespace {

namespace asio = boost::asio;

/// The first "state" item of a URL's query, decoded as a URL components parser does.
std::optional<std::string> stateOf(boost::urls::url_view url) {
    for (auto& item : queryItems(url)) {
        if (item.name == "state") return std::move(item.value);
    }
    return std::nullopt;
}

bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

/// The opener's file: as given when it holds a "/", else the first executable regular file
/// of that name along PATH (empty entries skipped: the current folder is never searched).
std::optional<std::string> findProgram(const std::string& name, const Environment& environment) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) return name;
    const std::string path = lookup(environment, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) {
            std::string candidate = path.substr(start, end - start) + "/" + name;
            struct stat info {};
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

class SystemBrowserSheet::Sheet : public WebAuthenticationSession, public std::enable_shared_from_this<Sheet> {
public:
    Sheet(std::weak_ptr<SystemBrowserSheet> owner, boost::urls::url url, std::string callbackScheme,
          Completion completion)
        : owner_(std::move(owner)),
          url_(std::move(url)),
          callbackScheme_(std::move(callbackScheme)),
          pageState_(stateOf(url_)),
          completion_(std::move(completion)) {}

    bool start() override;

    void cancel() override {
        complete(std::nullopt,
                 std::make_exception_ptr(WebAuthenticationSessionError(WebAuthenticationSessionError::Code::canceledLogin)));
    }

    /// Completes the sheet unless it already completed; returns whether this call did.
    bool complete(std::optional<boost::urls::url> callback, std::exception_ptr error) {
        Completion completion;
        {
            std::lock_guard lock(mutex_);
            if (completed_) return false;
            completed_ = true;
            completion = std::move(completion_);
        }
        if (auto owner = owner_.lock()) owner->closed(this);
        if (completion) completion(std::move(callback), std::move(error));
        return true;
    }

    [[nodiscard]] const std::string& callbackScheme() const noexcept { return callbackScheme_; }
    [[nodiscard]] const std::optional<std::string>& pageState() const noexcept { return pageState_; }

private:
    /// Holds the opener until it has exited, so it is reaped.
    static asio::awaitable<void> watch(std::unique_ptr<ChildProcess> child, std::weak_ptr<Sheet> sheet);

    const std::weak_ptr<SystemBrowserSheet> owner_;
    const boost::urls::url url_;
    const std::string callbackScheme_;
    const std::optional<std::string> pageState_;
    std::mutex mutex_;
    bool started_ = false;
    bool completed_ = false;
    Completion completion_;
};

bool SystemBrowserSheet::Sheet::start() {
    const auto owner = owner_.lock();
    if (!owner) return false;
    {
        std::lock_guard lock(mutex_);
        if (started_ || completed_) return false;
        started_ = true;
    }
    const auto scheme = url_.scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return false;

    const Environment environment = owner->options_.environment.value_or(processEnvironment());
    const std::optional<std::string> program = findProgram(owner->options_.opener, environment);
    if (!program) return false;

    // Registered before the browser can possibly answer.
    owner->opened(shared_from_this());
    ChildProcessRequest request;
    request.executable = *program;
    request.arguments = {std::string(url_.buffer())};
    request.environment = environment;
    // The opener and the browser it may start talk to no one here: nothing is logged, and
    // a pipe that nobody drains would stall or break a browser that writes to it.
    request.input = ChildStream::null;
    request.output = ChildStream::null;
    request.error = ChildStream::null;
    try {
        auto child = std::make_unique<ChildProcess>(ChildProcess::launch(request));
        asio::co_spawn(owner->executor_, watch(std::move(child), weak_from_this()), [](std::exception_ptr) {});
    } catch (const std::system_error&) {
        owner->closed(this);
        std::lock_guard lock(mutex_);
        completed_ = true;
        completion_ = nullptr;
        return false;
    }
    return true;
}

asio::awaitable<void> SystemBrowserSheet::Sheet::watch(std::unique_ptr<ChildProcess> child, std::weak_ptr<Sheet> sheet) {
    auto exited = child->asyncWaitExit(co_await asio::this_coro::executor);
    const int status = co_await std::move(exited);
    // The opener's failure matters only while nothing else ended the sheet.
    if (status != 0) {
        if (const auto open = sheet.lock()) open->complete(std::nullopt, std::make_exception_ptr(BrowserOpenError(status)));
    }
}

SystemBrowserSheet::SystemBrowserSheet(boost::asio::any_io_executor executor, SystemBrowserSheetOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {}

std::shared_ptr<SystemBrowserSheet> SystemBrowserSheet::make(boost::asio::any_io_executor executor,
                                                             SystemBrowserSheetOptions options) {
    return std::shared_ptr<SystemBrowserSheet>(new SystemBrowserSheet(std::move(executor), std::move(options)));
}

std::shared_ptr<WebAuthenticationSession> SystemBrowserSheet::makeSession(
    boost::urls::url url, std::string callbackScheme, WebAuthenticationSession::Completion completion) {
    return std::make_shared<Sheet>(weak_from_this(), std::move(url), std::move(callbackScheme), std::move(completion));
}

void SystemBrowserSheet::opened(const std::shared_ptr<Sheet>& sheet) {
    std::lock_guard lock(mutex_);
    open_.push_back(sheet);
}

void SystemBrowserSheet::closed(const Sheet* sheet) {
    std::lock_guard lock(mutex_);
    std::erase_if(open_, [sheet](const auto& entry) { return entry.get() == sheet; });
}

bool SystemBrowserSheet::handOver(std::string_view callbackURL) {
    const auto parsed = boost::urls::parse_uri(callbackURL);
    if (!parsed) return false;
    boost::urls::url callback(*parsed);
    const std::optional<std::string> state = stateOf(callback);

    std::shared_ptr<Sheet> chosen;
    {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<Sheet>> waiting;
        for (const auto& sheet : open_) {
            if (equalIgnoringASCIICase(sheet->callbackScheme(), callback.scheme())) waiting.push_back(sheet);
        }
        for (const auto& sheet : waiting) {
            if (state && sheet->pageState() == state) {
                chosen = sheet;
                break;
            }
        }
        if (!chosen && waiting.size() == 1) chosen = waiting.front();
    }
    return chosen && chosen->complete(std::move(callback), nullptr);
}

}  // namespace kelo::platform
