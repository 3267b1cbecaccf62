// The process channel: posix_spawn, three pipes read through Asio, the exit through a pidfd.
#include "kelo/runtime/AgentProcessChannel.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "kelo/platform/ChildProcess.hpp"

namespace kelo {
namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

// One sender's place in the write queue: woken through its timer when its turn comes.
struct WriteTurn {
    explicit WriteTurn(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool granted = false;
};

// Watches the pidfd and reaps the child. It outlives the channel when needed: a child that
// was terminated as its channel went away is still reaped once it exits.
struct ExitWatch {
    ExitWatch(const asio::any_io_executor& executor, platform::ChildProcess launched, int descriptor)
        : child(std::move(launched)), pidfd(executor, descriptor) {}
    platform::ChildProcess child;
    Descriptor pidfd;
};

}  // namespace

struct AgentProcessChannel::Impl : std::enable_shared_from_this<AgentProcessChannel::Impl> {
    using Stream = platform::AsyncStream<AgentProcessOutput>;

    Impl(asio::any_io_executor ioExecutor, platform::ChildProcessRequest childRequest,
         std::pair<Stream, Stream::Continuation> made)
        : executor(std::move(ioExecutor)),
          request(std::move(childRequest)),
          stream(std::move(made.first)),
          continuation(std::move(made.second)) {}

    void start();
    void readOutput();
    void readErrors();
    void watchExit();
    void receive(const char* bytes, std::size_t count);
    void endOfOutput();
    void didExit(int status);
    void finishLocked(std::optional<int> status);
    void release();
    asio::awaitable<void> write(std::string bytes);
    void signal(int number) noexcept;
    std::shared_ptr<ExitWatch> launched() noexcept;

    asio::any_io_executor executor;
    platform::ChildProcessRequest request;
    Stream stream;  // handed to the consumer through output()
    Stream::Continuation continuation;

    std::optional<Descriptor> input;
    std::optional<Descriptor> output;
    std::optional<Descriptor> errors;
    std::shared_ptr<ExitWatch> exitWatch;  // set once launched; read under `mutex`
    std::array<char, 65536> outputChunk{};
    std::array<char, 16384> errorChunk{};
    std::deque<std::shared_ptr<WriteTurn>> writers;  // the front one is writing

    // Guards what the output handling, the exit handling and the release share.
    std::mutex mutex;
    std::string buffer;  // output received but not yet split into lines
    bool started = false;
    bool stdoutClosed = false;
    std::optional<int> exitStatus;
    bool didFinish = false;  // `exited` yielded (or the stream finished without it)
};

namespace {

// Waits for the pidfd to turn readable, reaps the child and hands its status to the
// channel if there still is one.
void watchChild(std::shared_ptr<ExitWatch> watch, std::weak_ptr<AgentProcessChannel::Impl> channel) {
    auto& pidfd = watch->pidfd;
    pidfd.async_wait(Descriptor::wait_read, [watch = std::move(watch), channel = std::move(channel)](
                                                const boost::system::error_code& error) mutable {
        const std::optional<int> status = watch->child.reap();
        if (!status) {
            if (!error) watchChild(std::move(watch), std::move(channel));
            return;
        }
        if (const auto self = channel.lock()) self->didExit(*status);
    });
}

}  // namespace

void AgentProcessChannel::Impl::start() {
    {
        std::lock_guard lock(mutex);
        if (started) throw std::logic_error("AgentProcessChannel started twice");
        started = true;
    }
    std::optional<platform::ChildProcess> child;
    try {
        child.emplace(platform::ChildProcess::launch(request));
    } catch (...) {
        std::lock_guard lock(mutex);
        if (!didFinish) {
            didFinish = true;
            continuation.finish();
        }
        throw;
    }
    try {
        input.emplace(executor, child->takeInput().release());
        output.emplace(executor, child->takeOutput().release());
        errors.emplace(executor, child->takeError().release());
        platform::FileDescriptor pidfd = child->takePidfd();
        auto watch = std::make_shared<ExitWatch>(executor, std::move(*child), pidfd.get());
        pidfd.release();
        std::lock_guard lock(mutex);
        exitWatch = std::move(watch);
    } catch (...) {
        // The descriptors could not join the event loop: nobody would ever read this child.
        if (child) child->signal(SIGKILL);
        std::lock_guard lock(mutex);
        if (!didFinish) {
            didFinish = true;
            continuation.finish();
        }
        throw;
    }

    readOutput();
    readErrors();
    watchExit();
}

void AgentProcessChannel::Impl::readOutput() {
    output->async_read_some(asio::buffer(outputChunk),
                            [weak = weak_from_this()](const boost::system::error_code& error, std::size_t count) {
                                const auto self = weak.lock();
                                if (!self) return;
                                if (error || count == 0) {
                                    // End of file, or a failed read: either way no more output.
                                    self->endOfOutput();
                                    return;
                                }
                                self->receive(self->outputChunk.data(), count);
                                self->readOutput();
                            });
}

void AgentProcessChannel::Impl::readErrors() {
    errors->async_read_some(asio::buffer(errorChunk),
                            [weak = weak_from_this()](const boost::system::error_code& error, std::size_t count) {
                                const auto self = weak.lock();
                                if (!self || error || count == 0) return;
                                self->readErrors();
                            });
}

void AgentProcessChannel::Impl::watchExit() { watchChild(exitWatch, weak_from_this()); }

void AgentProcessChannel::Impl::receive(const char* bytes, std::size_t count) {
    std::lock_guard lock(mutex);
    if (didFinish) return;
    if (buffer.size() + count > outputLimit) {
        // An unterminated line this long is a runaway child: stop it and drop what it wrote.
        exitWatch->child.signal(SIGTERM);
        buffer.clear();
        buffer.shrink_to_fit();
        return;
    }
    // Split straight from the chunk; only an unfinished tail is kept in `buffer`.
    const char* const end = bytes + count;
    const char* cursor = bytes;
    if (!buffer.empty()) {
        const auto* feed = static_cast<const char*>(std::memchr(cursor, '\n', count));
        if (!feed) {
            buffer.append(cursor, count);
            return;
        }
        buffer.append(cursor, static_cast<std::size_t>(feed - cursor));
        continuation.yield(AgentProcessOutput::line(std::move(buffer)));
        buffer = std::string();
        cursor = feed + 1;
    }
    while (cursor < end) {
        const auto* feed = static_cast<const char*>(std::memchr(cursor, '\n', static_cast<std::size_t>(end - cursor)));
        if (!feed) {
            buffer.assign(cursor, static_cast<std::size_t>(end - cursor));
            break;
        }
        if (feed != cursor) continuation.yield(AgentProcessOutput::line(std::string(cursor, feed)));
        cursor = feed + 1;
    }
}

void AgentProcessChannel::Impl::endOfOutput() {
    std::lock_guard lock(mutex);
    if (stdoutClosed || didFinish) return;
    stdoutClosed = true;
    if (!buffer.empty()) {
        continuation.yield(AgentProcessOutput::line(std::move(buffer)));
        buffer = std::string();
    }
    if (exitStatus) finishLocked(exitStatus);
}

void AgentProcessChannel::Impl::didExit(int status) {
    std::lock_guard lock(mutex);
    if (exitStatus || didFinish) return;
    exitStatus = status;
    if (stdoutClosed) finishLocked(exitStatus);
}

void AgentProcessChannel::Impl::finishLocked(std::optional<int> status) {
    if (didFinish) return;
    didFinish = true;
    if (status) continuation.yield(AgentProcessOutput::exited(static_cast<std::int32_t>(*status)));
    continuation.finish();
}

void AgentProcessChannel::Impl::release() {
    std::lock_guard lock(mutex);
    if (exitWatch) exitWatch->child.signal(SIGTERM);
    finishLocked(std::nullopt);
}

void AgentProcessChannel::Impl::signal(int number) noexcept {
    if (const auto watch = launched()) watch->child.signal(number);
}

std::shared_ptr<ExitWatch> AgentProcessChannel::Impl::launched() noexcept {
    std::lock_guard lock(mutex);
    return exitWatch;
}

asio::awaitable<void> AgentProcessChannel::Impl::write(std::string bytes) {
    auto turn = std::make_shared<WriteTurn>(executor);
    writers.push_back(turn);
    if (writers.size() > 1) {
        turn->timer.expires_at(asio::steady_timer::time_point::max());
        co_await turn->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!turn->granted) {
            // Cancelled while waiting: leave the queue without having written a byte.
            std::erase(writers, turn);
            throw std::system_error(std::make_error_code(std::errc::operation_canceled), "write");
        }
    }
    // Hands the turn on however this writer ends, so one failure does not stall the rest.
    struct PassTurn {
        std::deque<std::shared_ptr<WriteTurn>>& writers;
        ~PassTurn() {
            writers.pop_front();
            if (!writers.empty()) {
                writers.front()->granted = true;
                writers.front()->timer.cancel();
            }
        }
    } passTurn{writers};

    std::size_t offset = 0;
    // A message cut off halfway (the write failed or was cancelled) would run into the next
    // one, so the input is closed then: later sends fail instead of corrupting the stream.
    struct CloseIfCut {
        std::optional<Descriptor>& input;
        const std::size_t& offset;
        std::size_t size;
        ~CloseIfCut() {
            if (offset != 0 && offset != size && input) {
                boost::system::error_code ignored;
                input->close(ignored);
            }
        }
    } closeIfCut{input, offset, bytes.size()};

    while (offset < bytes.size()) {
        if (!input || !input->is_open()) throw std::system_error(EPIPE, std::generic_category(), "write");
        int error = 0;
        const long written = platform::writeWithoutSIGPIPE(input->native_handle(), bytes.data() + offset,
                                                           bytes.size() - offset, error);
        if (written >= 0) {
            offset += static_cast<std::size_t>(written);
        } else if (error == EAGAIN || error == EWOULDBLOCK) {
            co_await input->async_wait(Descriptor::wait_write, asio::use_awaitable);
        } else if (error != EINTR) {
            throw std::system_error(error, std::generic_category(), "write");
        }
    }
}

AgentProcessChannel::AgentProcessChannel(asio::any_io_executor executor, std::string executable,
                                         std::vector<std::string> arguments, std::string directory,
                                         Environment environment)
    : impl_(std::make_shared<Impl>(std::move(executor),
                                   platform::ChildProcessRequest{std::move(executable), std::move(arguments),
                                                                 std::move(directory), std::move(environment)},
                                   Impl::Stream::make())) {}

AgentProcessChannel::~AgentProcessChannel() { impl_->release(); }

void AgentProcessChannel::start() { impl_->start(); }

asio::awaitable<void> AgentProcessChannel::send(RuntimeJSON message) {
    std::string bytes = message.encoded();  // throws before anything is written
    bytes.push_back('\n');
    const auto impl = impl_;  // the channel's parts stay alive while this send runs
    co_await impl->write(std::move(bytes));
}

void AgentProcessChannel::closeInput() noexcept {
    if (!impl_->input) return;
    boost::system::error_code ignored;
    impl_->input->close(ignored);
}

void AgentProcessChannel::interrupt() noexcept { impl_->signal(SIGINT); }

void AgentProcessChannel::terminate() noexcept { impl_->signal(SIGTERM); }

bool AgentProcessChannel::running() const noexcept {
    const auto watch = impl_->launched();
    return watch && watch->child.running();
}

platform::AsyncStream<AgentProcessOutput>& AgentProcessChannel::output() noexcept { return impl_->stream; }

}  // namespace kelo
