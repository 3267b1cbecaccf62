// The process channel: posix_spawn, three pipes read through Asio, the exit through a pidfd.
#include "kelo/runtime/AgentProcessChannel.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <variant>

#include "kelo/platform/ChildProcess.hpp"

namespace kelo {
namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;
using platform::ChildProcess;

// One sender's place in the write queue: woken through its timer when its turn comes.
struct WriteTurn {
    explicit WriteTurn(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool granted = false;
};

// Hands a pipe end to the event loop. Until that has worked the descriptor stays with its
// owner, which closes it when registration fails.
Descriptor adopt(const asio::any_io_executor& executor, platform::FileDescriptor fd, std::string_view step) {
    Descriptor descriptor(executor);
    platform::childProcessFaultPoint(step);
    boost::system::error_code error;
    descriptor.assign(fd.get(), error);
    if (error) throw std::system_error(error, "assign");
    fd.release();
    return descriptor;
}

// How the child and its process group are brought to an end, and when the child is reaped.
// Shared by the channel, the exit watch and the escalation tasks, so that a child stopped as
// its channel went away still ends, with its group, after the channel is gone.
//
// An actor: its state is touched only on a strand of its own, where requests from any thread
// are queued, so no caller's lock is ever held while it spawns its tasks or reaps.
//
// The group's id is the child's pid. Once the group's other members are gone, only the
// child, unreaped, keeps the system from giving that id to another group: so the child stays
// a zombie after its exit for as long as its group may still be signalled. It is reaped once
// the group has been ended, or, when the group is left alone, once the channel is released
// and nothing can ask for the group's end any more. A group that cannot be signalled (the
// child left it, or the system reaped the child by itself) counts as ended at once.
struct ProgramEnd : std::enable_shared_from_this<ProgramEnd> {
    enum class Request : std::uint8_t {
        interrupt,       // SIGINT; the group ends after the exit
        terminate,       // SIGTERM, SIGKILL one grace later; the group ends after the exit
        terminateAlone,  // the same, leaving the group alone, also at the release
        endDescendants,  // the group ends after the exit; the child gets nothing
        exited,          // the exit watch saw the child exit
        released,        // the channel is gone
    };

    ProgramEnd(const asio::any_io_executor& ioExecutor, std::shared_ptr<ChildProcess> launched,
               std::chrono::steady_clock::duration period)
        : strand(asio::make_strand(ioExecutor)), child(std::move(launched)), grace(period) {}

    // The last request, task and owner are gone (the event loop itself, perhaps): nobody can
    // ask for the group's end any more. A child that exited with its group left alone is
    // reaped here, not killed with its group as an unreaped child that goes away would be.
    ~ProgramEnd() {
        if (!groupToEnd && !child->running()) (void)child->reap();
    }
    ProgramEnd(const ProgramEnd&) = delete;
    ProgramEnd& operator=(const ProgramEnd&) = delete;

    // Any thread. The child's signal goes out at once, before whatever the caller does next
    // (closing its input, say); the rest is queued on the strand.
    void post(Request request) {
        bool delivered = false;
        switch (request) {
            case Request::interrupt: delivered = child->signal(SIGINT); break;
            case Request::terminate:
            case Request::terminateAlone:
            case Request::released: delivered = child->signal(SIGTERM); break;
            case Request::endDescendants:
            case Request::exited: break;
        }
        asio::post(strand, [self = shared_from_this(), request, delivered] { self->handle(request, delivered); });
    }

    // The rest runs on the strand. `delivered`: the request's signal reached the child.
    void handle(Request request, bool delivered) {
        switch (request) {
            case Request::interrupt:
            case Request::endDescendants:
                groupToEnd = true;
                break;
            case Request::terminate:
                groupToEnd = true;
                if (delivered) armKill();
                break;
            case Request::terminateAlone:
                programAlone = true;
                if (delivered) armKill();
                break;
            case Request::exited:
                exited = true;
                break;
            case Request::released:
                released = true;
                // A child that still ran goes, with its group unless it was let go alone; a
                // group that nothing asked to end is left alone.
                if (delivered) {
                    if (!programAlone) groupToEnd = true;
                    armKill();
                }
                break;
        }
        settle();
    }

    // SIGKILL one grace period after the SIGTERM, unless the child has exited by then.
    void armKill() {
        if (killArmed) return;
        killArmed = true;
        asio::co_spawn(strand, killAfterGrace(shared_from_this()), asio::detached);
    }

    // Ends the group once the child has exited, and reaps the child once no signal to its
    // group can follow.
    void settle() {
        if (exited && groupToEnd) startEndingGroup();
        if (exited && (groupToEnd ? groupEnded : released)) (void)child->reap();
    }

    void startEndingGroup() {
        if (groupEnding) return;
        groupEnding = true;
        asio::co_spawn(strand, endGroup(shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> killAfterGrace(std::shared_ptr<ProgramEnd> self) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(self->strand, self->grace);
        std::optional<asio::awaitable<int>> exit;
        try {
            exit.emplace(self->child->asyncWaitExit(self->strand, platform::ExitWait::keepUnreaped));
        } catch (const std::exception&) {
            // No exit wait to be had: the grace period alone decides.
        }
        if (exit) {
            auto expiry = timer.async_wait(asio::use_awaitable);
            auto race = std::move(*exit) || std::move(expiry);
            if ((co_await std::move(race)).index() == 0) co_return;  // it went in time
        } else {
            (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (!self->child->running()) co_return;  // exited meanwhile
        // The group first, while its leader still runs: a process that ignores SIGCHLD loses
        // the group's id with the leader's exit.
        if (self->groupToEnd) self->startEndingGroup();
        (void)self->child->signal(SIGKILL);
    }

    // SIGTERM to what is left of the group, SIGKILL one grace period later, then the reap.
    // The leader is unreaped all along, so the id names this group and no other; as a zombie
    // it also keeps the group from ever looking empty, so the grace is waited out whole.
    static asio::awaitable<void> endGroup(std::shared_ptr<ProgramEnd> self) {
        if (self->child->signalGroup(SIGTERM)) {
            asio::steady_timer timer(self->strand, self->grace);
            (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)self->child->signalGroup(SIGKILL);
        }
        self->groupEnded = true;
        self->settle();
    }

    const asio::strand<asio::any_io_executor> strand;
    const std::shared_ptr<ChildProcess> child;
    const std::chrono::steady_clock::duration grace;
    bool groupToEnd = false;  // the group is to end after the child's exit
    bool programAlone = false;  // the owner terminated the program without its group
    bool exited = false;
    bool released = false;  // the channel is gone: nothing asks for the group's end any more
    bool killArmed = false;
    bool groupEnding = false;
    bool groupEnded = false;
};

}  // namespace

struct AgentProcessChannel::Impl : std::enable_shared_from_this<AgentProcessChannel::Impl> {
    using Stream = platform::AsyncStream<AgentProcessOutput>;

    Impl(asio::any_io_executor ioExecutor, platform::ChildProcessRequest childRequest,
         std::chrono::steady_clock::duration period, std::pair<Stream, Stream::Continuation> made)
        : executor(std::move(ioExecutor)),
          request(std::move(childRequest)),
          grace(period),
          stream(std::move(made.first)),
          continuation(std::move(made.second)) {}

    void start();
    void readOutput();
    void readErrors();
    void receive(const char* bytes, std::size_t count);
    void endOfOutput();
    void didExit(int status);
    void finishLocked(std::optional<int> status);
    void release();
    asio::awaitable<void> write(std::string bytes);
    std::shared_ptr<ChildProcess> launched() noexcept;
    std::shared_ptr<ProgramEnd> ending() noexcept;

    asio::any_io_executor executor;
    platform::ChildProcessRequest request;
    std::chrono::steady_clock::duration grace;
    Stream stream;  // handed to the consumer by output()
    Stream::Continuation continuation;

    // Set by start() before any handler runs; then used on the executor only.
    std::optional<Descriptor> input;
    std::optional<Descriptor> output;
    std::optional<Descriptor> errors;
    std::array<char, 65536> outputChunk{};
    std::array<char, 16384> errorChunk{};
    std::deque<std::shared_ptr<WriteTurn>> writers;  // the front one is writing

    // Guards what the output handling, the exit handling and the release share.
    std::mutex mutex;
    // The child, shared with its exit watch: that outlives the channel when needed, so a
    // child terminated as its channel went away is still reaped once it exits.
    std::shared_ptr<ChildProcess> child;
    std::shared_ptr<ProgramEnd> programEnd;  // with `child`
    std::string buffer;  // output received but not yet split into lines
    bool started = false;
    bool stdoutClosed = false;
    std::optional<int> exitStatus;
    bool didFinish = false;  // `exited` yielded (or the stream finished without it)
};

namespace {

// Waits for the child's exit and hands its status to the channel if there still is one.
asio::awaitable<void> watchExit(std::shared_ptr<ChildProcess> child, std::shared_ptr<ProgramEnd> end,
                                asio::awaitable<int> exit, std::weak_ptr<AgentProcessChannel::Impl> channel) {
    int status = SIGKILL;
    try {
        status = co_await std::move(exit);
    } catch (...) {
        // The wait itself failed: nothing would ever report this child, so end it here
        // (it is reaped as the last owner lets go, at the latest) and let the channel finish.
        child->signal(SIGKILL);
    }
    end->post(ProgramEnd::Request::exited);
    if (const auto self = channel.lock()) self->didExit(status);
}

}  // namespace

void AgentProcessChannel::Impl::start() {
    {
        std::lock_guard lock(mutex);
        if (started) throw std::logic_error("AgentProcessChannel started twice");
        started = true;
    }
    std::shared_ptr<ChildProcess> spawned;
    try {
        // Once launched, the child is owned by `spawned`: on any failure below it is killed
        // here and reaped as the last owner lets go, and every descriptor not yet handed to
        // the channel closes with its local owner.
        spawned = std::make_shared<ChildProcess>(ChildProcess::launch(request));
        auto ends = std::make_shared<ProgramEnd>(executor, spawned, grace);
        // The exit is learnt without the reap: the program end reaps the child once its group
        // can no longer be signalled.
        auto exit = spawned->asyncWaitExit(executor, platform::ExitWait::keepUnreaped);
        Descriptor in = adopt(executor, spawned->takeInput(), "assign input");
        Descriptor out = adopt(executor, spawned->takeOutput(), "assign output");
        Descriptor err = adopt(executor, spawned->takeError(), "assign errors");

        input.emplace(std::move(in));
        output.emplace(std::move(out));
        errors.emplace(std::move(err));
        {
            std::lock_guard lock(mutex);
            child = spawned;
            programEnd = ends;
        }
        readOutput();
        readErrors();
        asio::co_spawn(executor, watchExit(spawned, ends, std::move(exit), weak_from_this()), asio::detached);
    } catch (...) {
        if (spawned) spawned->signal(SIGKILL);
        std::lock_guard lock(mutex);
        child.reset();
        programEnd.reset();
        finishLocked(std::nullopt);
        throw;
    }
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

void AgentProcessChannel::Impl::receive(const char* bytes, std::size_t count) {
    std::lock_guard lock(mutex);
    if (didFinish) return;
    if (buffer.size() + count > outputLimit) {
        // An unterminated line this long is a runaway child: stop it and drop what it wrote.
        // Its group goes too, also once the child has exited: a job it left may be the writer.
        if (programEnd) programEnd->post(ProgramEnd::Request::terminate);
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
    if (programEnd) programEnd->post(ProgramEnd::Request::released);
    finishLocked(std::nullopt);
}

std::shared_ptr<ProgramEnd> AgentProcessChannel::Impl::ending() noexcept {
    std::lock_guard lock(mutex);
    return programEnd;
}

std::shared_ptr<ChildProcess> AgentProcessChannel::Impl::launched() noexcept {
    std::lock_guard lock(mutex);
    return child;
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
                                         Environment environment, std::chrono::steady_clock::duration grace)
    : impl_(std::make_shared<Impl>(std::move(executor),
                                   platform::ChildProcessRequest{.executable = std::move(executable),
                                                                 .arguments = std::move(arguments),
                                                                 .directory = std::move(directory),
                                                                 .environment = std::move(environment),
                                                                 .newProcessGroup = true},
                                   grace, Impl::Stream::make())) {}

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

void AgentProcessChannel::interrupt() noexcept {
    if (const auto end = impl_->ending()) end->post(ProgramEnd::Request::interrupt);
}

void AgentProcessChannel::terminate(Descendants descendants) noexcept {
    if (const auto end = impl_->ending()) {
        end->post(descendants == Descendants::leave ? ProgramEnd::Request::terminateAlone
                                                    : ProgramEnd::Request::terminate);
    }
}

void AgentProcessChannel::endDescendants() noexcept {
    if (const auto end = impl_->ending()) end->post(ProgramEnd::Request::endDescendants);
}

bool AgentProcessChannel::running() const noexcept {
    const auto launched = impl_->launched();
    return launched && launched->running();
}

asio::awaitable<bool> AgentProcessChannel::waitForExit(std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    const auto impl = impl_;  // the channel's parts stay alive while this waits
    const auto launched = impl->launched();  // and so does the child
    if (!launched || !launched->running()) co_return true;
    const auto executor = co_await asio::this_coro::executor;
    auto exit = launched->asyncWaitExit(executor, platform::ExitWait::keepUnreaped);
    asio::steady_timer timer(executor, limit);
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto race = std::move(exit) || std::move(expiry);
    const auto winner = co_await std::move(race);
    co_return winner.index() == 0;
}

platform::AsyncStream<AgentProcessOutput> AgentProcessChannel::output() { return std::move(impl_->stream); }

}  // namespace kelo
