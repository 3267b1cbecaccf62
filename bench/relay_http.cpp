// Sequential request rate of the HTTP session against the fake relay, over HTTP and HTTPS
// (one keep-alive connection each; the handshake counter shows that TLS is set up once).
#include "kelo/platform/HTTPSession.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>

#if __has_include("fakes/FakeRelay.hpp")
#include "fakes/FakeRelay.hpp"
#include "fakes/TestCertificateAuthority.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace {

namespace asio = boost::asio;
using kelo::platform::HTTPRequest;
using kelo::platform::HTTPSession;
using kelo::platform::HTTPSessionOptions;
using kelo::test::FakeRelay;
using kelo::test::FakeResponse;
using kelo::test::TestCertificateAuthority;

void SequentialRequests(benchmark::State& state, bool secure) {
    TestCertificateAuthority authority;
    std::unique_ptr<FakeRelay> relay;
    HTTPSessionOptions options;
    if (secure) {
        const auto issued = authority.issue({"localhost"});
        relay = std::make_unique<FakeRelay>(issued.certificateFile, issued.keyFile);
        options.extraCertificateAuthorityFile = authority.certificateFile();
    } else {
        relay = std::make_unique<FakeRelay>();
    }
    relay->respond("GET", "/v1/tasks/t1",
                   FakeResponse::json(R"({"task":)" + FakeRelay::taskJSON("t1", "running") + "}"));
    asio::io_context io;
    auto session = HTTPSession::make(io.get_executor(), options);
    HTTPRequest request;
    request.url = relay->baseURL("localhost") + "/v1/tasks/t1";
    request.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer benchmark-token"}};
    request.timeout = std::chrono::seconds(30);
    auto call = [&] {
        auto answer = asio::co_spawn(io, session->send(request), asio::use_future);
        io.restart();
        io.run();
        return answer.get().status;
    };
    if (call() != 200) state.SkipWithError("the fake relay did not answer 200");
    for (auto _ : state) benchmark::DoNotOptimize(call());
    state.counters["calls_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["tls_handshakes"] = static_cast<double>(session->handshakeCount());
    state.counters["connections"] = static_cast<double>(relay->connectionCount());
}

BENCHMARK_CAPTURE(SequentialRequests, http, false)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(SequentialRequests, https, true)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

#else

// The fake relay lives in the test support library; without it there is nothing to measure.
int main() {
    std::fputs("bench_relay_http: built without the fake relay (tests/fakes); link kelo_test_support.\n", stderr);
    return 1;
}

#endif
