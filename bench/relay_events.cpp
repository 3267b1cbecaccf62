// The relay event stream against the fake relay's WebSocket: events per second and memory
// for 100,000 and 1,000,000 events; memory and delivery for 100,000 events of 2 KiB while the
// consumer first takes one per millisecond for 5 s; then descriptors and memory across 100
// relay restarts. Prints its figures; --quick runs a tenth of everything.
#include <cstdio>

#if __has_include("fakes/FakeRelay.hpp")

#include "fakes/FakeRelay.hpp"
#include "kelo/models/RelayEvent.hpp"
#include "kelo/platform/AsyncStream.hpp"
#include "kelo/relay/RelayClient.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

namespace asio = boost::asio;
using kelo::RelayClient;
using kelo::RelayEvent;
using kelo::test::FakeRelay;
using kelo::test::FakeResponse;
using Clock = std::chrono::steady_clock;

/// Resident memory now, in KiB.
long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

/// CPU time of the whole process (client, consumer and fake relay), in seconds.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& value) {
        return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

/// What the consumer has seen so far; read by the main thread.
struct Progress {
    std::atomic<std::int64_t> lastID{0};
    std::atomic<std::size_t> count{0};
    /// An event came out of turn: a gap, a repeat or a step back (the runs number them 1, 2, ...).
    std::atomic<bool> outOfOrder{false};
    std::atomic<long> peakKiB{0};
    std::atomic<bool> done{false};
};

/// Takes events until `last` (then drops the stream). For the first `slowFor` it pauses a
/// millisecond after each event.
asio::awaitable<void> consume(kelo::platform::AsyncStream<RelayEvent> stream, std::int64_t last,
                              std::shared_ptr<Progress> progress,
                              std::chrono::milliseconds slowFor = std::chrono::milliseconds(0)) {
    try {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        const auto slowUntil = Clock::now() + slowFor;
        for (;;) {
            auto waiting = stream.next();
            std::optional<RelayEvent> event = co_await std::move(waiting);
            if (!event) break;
            if (event->id != progress->lastID.load() + 1) progress->outOfOrder = true;
            progress->lastID = event->id;
            ++progress->count;
            if (event->id >= last) break;
            if (Clock::now() < slowUntil) {
                pause.expires_after(std::chrono::milliseconds(1));
                co_await pause.async_wait(asio::use_awaitable);
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "stream failed: %s\n", error.what());
    }
    progress->done = true;
}

/// An event carrying a whole task, as the relay sends for a task update: about 400 bytes,
/// or more with a longer result.
class EventText {
public:
    explicit EventText(std::size_t resultLength = 13)
        : task_(FakeRelay::taskJSON("task-1", "running", std::string(resultLength, 'r'))) {}
    std::string operator()(std::int64_t id) const {
        return R"({"id":)" + std::to_string(id) + R"(,"type":"task.updated","task":)" + task_ + "}";
    }

private:
    std::string task_;
};

/// One io_context run by `threads` threads of its own, for the client and the consumer.
struct Runner {
    explicit Runner(int threads) {
        for (int i = 0; i < threads; ++i) pool.emplace_back([this] { io.run(); });
    }
    ~Runner() {
        work.reset();
        for (auto& thread : pool) thread.join();
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> pool;
};

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

/// Samples resident memory into `progress` every 10 ms at most (reading /proc costs CPU
/// time, which the figures count).
void sampleResident(Progress& progress, Clock::time_point& lastSample) {
    if (Clock::now() - lastSample < std::chrono::milliseconds(10)) return;
    lastSample = Clock::now();
    progress.peakKiB = std::max(progress.peakKiB.load(), residentKiB());
}

/// Waits for the consumer to finish, sampling resident memory meanwhile.
bool waitSampling(Progress& progress, std::chrono::seconds limit) {
    Clock::time_point lastSample;
    return waitFor(
        [&] {
            sampleResident(progress, lastSample);
            return progress.done.load();
        },
        limit);
}

/// Pushes `count` events through one WebSocket and consumes them. False on a failure.
bool throughput(std::size_t count, int threads) {
    FakeRelay relay;
    relay.respond("GET", "/v1/events", FakeResponse::json(R"({"events":[],"cursor":0})"));
    auto progress = std::make_shared<Progress>();
    progress->peakKiB = residentKiB();
    const long before = residentKiB();
    Clock::time_point start;
    double cpuStart = 0;
    {
        Runner runner(threads);
        auto client = RelayClient::make(runner.io.get_executor(), boost::urls::parse_uri(relay.baseURL()).value(),
                                        std::string("bench-token"));
        asio::co_spawn(runner.io, consume(client->events(0), static_cast<std::int64_t>(count), progress),
                       [](std::exception_ptr) {});
        if (!relay.waitUntil([&] { return relay.webSocketCount() == 1; })) return false;
        start = Clock::now();
        cpuStart = cpuSeconds();
        relay.pushGenerated(count, [text = EventText()](std::size_t i) { return text(static_cast<std::int64_t>(i) + 1); });
        if (!waitSampling(*progress, std::chrono::seconds(300))) return false;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuStart;
    std::printf("%d thread%s, %9zu events: %7.3f s, %8.0f events/s, %5.2f us CPU per event (both ends), resident before %6ld KiB, "
                "peak while streaming %6ld KiB%s\n",
                threads, threads == 1 ? " " : "s", count, seconds, static_cast<double>(count) / seconds, cpu * 1e6 / static_cast<double>(count), before,
                progress->peakKiB.load(), progress->outOfOrder ? ", OUT OF ORDER" : "");
    return progress->count == count && !progress->outOfOrder;
}

/// `count` events of about 2 KiB pushed at once while the consumer takes one per
/// millisecond for `slowFor`, then drains the rest. The stream holds the relay back, so
/// memory stays flat; every event must arrive once and in order. False on a failure.
bool slowConsumer(std::size_t count, std::chrono::milliseconds slowFor) {
    FakeRelay relay;
    relay.respond("GET", "/v1/events", FakeResponse::json(R"({"events":[],"cursor":0})"));
    const EventText text(1650);
    auto progress = std::make_shared<Progress>();
    const long before = residentKiB();
    progress->peakKiB = before;
    std::size_t pushedWhileSlow = 0;
    std::size_t takenWhileSlow = 0;
    Clock::time_point start;
    {
        Runner runner(1);
        auto client = RelayClient::make(runner.io.get_executor(), boost::urls::parse_uri(relay.baseURL()).value(),
                                        std::string("bench-token"));
        asio::co_spawn(runner.io, consume(client->events(0), static_cast<std::int64_t>(count), progress, slowFor),
                       [](std::exception_ptr) {});
        if (!relay.waitUntil([&] { return relay.webSocketCount() == 1; })) return false;
        start = Clock::now();
        relay.pushGenerated(count, [text](std::size_t i) { return text(static_cast<std::int64_t>(i) + 1); });
        const auto slowEnd = start + slowFor - std::chrono::milliseconds(50);
        Clock::time_point lastSample;
        if (!waitFor(
                [&] {
                    sampleResident(*progress, lastSample);
                    return Clock::now() >= slowEnd;
                },
                std::chrono::seconds(60)))
            return false;
        pushedWhileSlow = relay.pushedCount();
        takenWhileSlow = progress->count;
        if (!waitSampling(*progress, std::chrono::seconds(300))) return false;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long growthKiB = progress->peakKiB.load() - before;
    const bool complete = progress->count == count && !progress->outOfOrder;
    std::printf("slow consumer, %zu events of %zu bytes, one per ms for %.1f s then drained: %.2f s; after the slow "
                "part the relay had pushed %zu and the consumer taken %zu; resident before %ld KiB, peak growth "
                "%ld KiB (%.1f MiB); delivered %zu, %s\n",
                count, text(static_cast<std::int64_t>(count)).size(), std::chrono::duration<double>(slowFor).count(),
                seconds, pushedWhileSlow, takenWhileSlow, before, growthKiB, static_cast<double>(growthKiB) / 1024,
                progress->count.load(), complete ? "each once and in order" : "NOT each once and in order");
    return complete && growthKiB < 32 * 1024;
}

/// A relay that goes away and comes back on the same port `restarts` times while one
/// stream follows it. False on a failure.
bool restarts(int restarts) {
    std::uint16_t port;
    {
        FakeRelay probe;
        port = probe.port();
    }
    kelo::test::FakeRelayOptions options;
    options.port = port;
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto progress = std::make_shared<Progress>();
    Runner runner(1);
    RelayClient::EventStreamSettings settings;
    settings.retryDelay = std::chrono::milliseconds(10);
    auto client = RelayClient::make(runner.io.get_executor(), boost::urls::parse_uri(base).value(),
                                    std::string("bench-token"));
    asio::co_spawn(runner.io, consume(client->events(0, settings), restarts, progress), [](std::exception_ptr) {});
    std::size_t descriptorsAtTenth = 0;
    long residentAtTenth = 0;
    const auto start = Clock::now();
    for (int round = 1; round <= restarts; ++round) {
        FakeRelay relay(options);
        relay.respond("GET", "/v1/events",
                      FakeResponse::json(R"({"events":[],"cursor":)" + std::to_string(round - 1) + "}"));
        relay.greetWebSockets({{FakeRelay::eventJSON(round), false}});
        if (!waitFor([&] { return progress->lastID.load() >= round; }, std::chrono::seconds(30))) {
            std::fprintf(stderr, "restart %d: no event\n", round);
            return false;
        }
        if (round == restarts / 10) {
            descriptorsAtTenth = openDescriptors();
            residentAtTenth = residentKiB();
        }
        if (round == restarts) {
            std::printf("%d relay restarts in %.2f s: descriptors %zu after %d, %zu after %d; resident %ld KiB after "
                        "%d, %ld KiB after %d\n",
                        restarts, std::chrono::duration<double>(Clock::now() - start).count(), descriptorsAtTenth,
                        restarts / 10, openDescriptors(), restarts, residentAtTenth, restarts / 10, residentKiB(),
                        restarts);
        }
    }
    return waitFor([&] { return progress->done.load(); }, std::chrono::seconds(30));
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const std::size_t small = quick ? 10000 : 100000;
    const std::size_t large = quick ? 100000 : 1000000;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("bench_relay_events%s\n", quick ? " (quick)" : "");
    // One thread runs the client, its stream and the consumer (a second thread only adds
    // hand-overs between strands).
    bool ok = throughput(small, 1) && throughput(large, 1) &&
              slowConsumer(100000, std::chrono::milliseconds(quick ? 500 : 5000)) && restarts(quick ? 10 : 100);
    if (!ok) std::fputs("bench_relay_events: a run failed\n", stderr);
    return ok ? 0 : 1;
}

#else

// The fake relay lives in the test support library; without it there is nothing to measure.
int main() {
    std::fputs("bench_relay_events: built without the fake relay (tests/fakes); link kelo_test_support.\n", stderr);
    return 1;
}

#endif
