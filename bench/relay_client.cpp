// Sequential task(id:) calls through RelayClient to the fake relay, over HTTP and HTTPS:
// calls per second, and how many connections and TLS handshakes they took.
#include <benchmark/benchmark.h>

#if __has_include("fakes/FakeRelay.hpp")

#include "fakes/FakeRelay.hpp"
#include "fakes/TestCertificateAuthority.hpp"
#include "kelo/models/RelayTask.hpp"
#include "kelo/platform/HTTPSession.hpp"
#include "kelo/platform/EphemeralNetworkSession.hpp"
#include "kelo/relay/RelayClient.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace {

constexpr int callsPerRun = 1000;

void runCalls(benchmark::State& state, bool tls) {
    std::optional<kelo::test::TestCertificateAuthority> authority;
    std::unique_ptr<kelo::test::FakeRelay> relay;
    kelo::platform::HTTPSessionOptions options;
    if (tls) {
        authority.emplace();
        const auto issued = authority->issue({"localhost"}, {"127.0.0.1"});
        relay = std::make_unique<kelo::test::FakeRelay>(issued.certificateFile, issued.keyFile);
        options.extraCertificateAuthorityFile = authority->certificateFile();
    } else {
        relay = std::make_unique<kelo::test::FakeRelay>();
    }
    relay->addTask("t1", {{std::chrono::milliseconds(0), kelo::test::FakeRelay::taskJSON("t1", "running")}});

    boost::asio::io_context io;
    const auto client =
        kelo::RelayClient::make(io.get_executor(), boost::urls::parse_uri(relay->baseURL()).value(), "token",
                                kelo::platform::EphemeralNetworkSession::make(io.get_executor(), options));
    for (auto _ : state) {
        std::exception_ptr failure;
        boost::asio::co_spawn(io, client->task("t1"),
                              [&](std::exception_ptr error, kelo::RelayTask task) {
                                  failure = error;
                                  benchmark::DoNotOptimize(task);
                              });
        io.restart();
        io.run();
        if (failure) {
            state.SkipWithError("task(id:) failed");
            break;
        }
    }
    state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["connections"] = static_cast<double>(relay->connectionCount());
    state.counters["handshakes"] = static_cast<double>(relay->handshakeCount());
}

void BM_TaskOverHTTP(benchmark::State& state) { runCalls(state, false); }
void BM_TaskOverHTTPS(benchmark::State& state) { runCalls(state, true); }

}  // namespace

BENCHMARK(BM_TaskOverHTTP)->Iterations(callsPerRun)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TaskOverHTTPS)->Iterations(callsPerRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

#else

// The fake relay lives with the tests; without it there is nothing to measure against.
void BM_RelayClientNeedsFakeRelay(benchmark::State& state) {
    state.SkipWithError("built without tests/fakes: link the benchmark with kelo_test_support");
    for (auto _ : state) {
    }
}
BENCHMARK(BM_RelayClientNeedsFakeRelay);

#endif

BENCHMARK_MAIN();
