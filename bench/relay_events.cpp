// The relay event stream against the fake relay's WebSocket: events per second and memory
// for 100,000 and 1,000,000 events, then descriptors and memory across 100 relay restarts.
// Prints its figures; --quick runs a tenth of everything.
#include <cstdio>

#if __has_include("fakes/FakeRelay.hpp")

#include "fakes/FakeRelay.hpp"
#include "kelo/models/RelayEvent.hpp"
#include "kelo/platform/AsyncStream.hpp"
#include "kelo/relay/RelayClient.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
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
    std::atomic<bool> outOfOrder{false};
    std::atomic<long> peakKiB{0};
    std::atomic<bool> done{false};
};

/// Takes events until `last` (then drops the stream), sampling memory now and then.
asio::awaitable<void> consume(kelo::platform::AsyncStream<RelayEvent> stream, std::int64_t last,
                              std::shared_ptr<Progress> progress) {
    try {
        for (;;) {
            auto waiting = stream.next();
            std::optional<RelayEvent> event = co_await std::move(waiting);
            if (!event) break;
            if (event->id <= progress->lastID.load()) progress->outOfOrder = true;
            progress->lastID = event->id;
            const std::size_t count = ++progress->count;
            if (count % 4096 == 0) progress->peakKiB = std::max(progress->peakKiB.load(), residentKiB());
            if (event->id >= last) break;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "stream failed: %s\n", error.what());
    }
    progress->done = true;
}

/// An event carrying a whole task, as the relay sends for a task update (about 400 bytes).
class EventText {
public:
    EventText() : task_(FakeRelay::taskJSON("task-1", "running", std::string("Working on it"))) {}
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
        if (!waitFor([&] { return progress->done.load(); }, std::chrono::seconds(300))) return false;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuStart;
    std::printf("%d thread%s, %9zu events: %7.3f s, %8.0f events/s, %5.2f us CPU per event (both ends), resident before %6ld KiB, "
                "peak while streaming %6ld KiB%s\n",
                threads, threads == 1 ? " " : "s", count, seconds, static_cast<double>(count) / seconds, cpu * 1e6 / static_cast<double>(count), before,
                progress->peakKiB.load(), progress->outOfOrder ? ", OUT OF ORDER" : "");
    return progress->count == count && !progress->outOfOrder;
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
    bool ok = throughput(small, 1) && throughput(large, 1) && restarts(quick ? 10 : 100);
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
