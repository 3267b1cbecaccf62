// HTTPSession over TLS against the fake relay with certificates of a test CA.
#include "kelo/platform/HTTPSession.hpp"

#include "fakes/FakeRelay.hpp"
#include "fakes/TestCertificateAuthority.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using kelo::platform::HTTPRequest;
using kelo::platform::HTTPResponse;
using kelo::platform::HTTPSession;
using kelo::platform::HTTPSessionOptions;
using kelo::test::FakeRelay;
using kelo::test::FakeResponse;
using kelo::test::TestCertificateAuthority;

class HTTPSessionTLSTest : public ::testing::Test {
protected:
    static HTTPResponse send(asio::io_context& io, HTTPSession& session, const std::string& url) {
        HTTPRequest request;
        request.url = url;
        auto answer = asio::co_spawn(io, session.send(request), asio::use_future);
        io.restart();
        io.run();
        return answer.get();
    }

    std::shared_ptr<HTTPSession> trustingSession() {
        HTTPSessionOptions options;
        options.extraCertificateAuthorityFile = authority.certificateFile();
        return HTTPSession::make(io.get_executor(), options);
    }

    TestCertificateAuthority authority;
    asio::io_context io;
};

// With the test CA trusted, a certificate naming the host is accepted, by name (sent as
// SNI) or by IP address (never sent as SNI).
TEST_F(HTTPSessionTLSTest, AcceptsCertificateOfTrustedAuthority) {
    const auto issued = authority.issue({"localhost"}, {"127.0.0.1"});
    FakeRelay relay(issued.certificateFile, issued.keyFile);
    relay.respond("GET", "/health", FakeResponse::json(R"({"ok":true})"));
    auto byName = trustingSession();
    EXPECT_EQ(send(io, *byName, relay.baseURL("localhost") + "/health").body, R"({"ok":true})");
    EXPECT_EQ(byName->handshakeCount(), 1u);
    auto byAddress = trustingSession();
    EXPECT_EQ(send(io, *byAddress, relay.baseURL("127.0.0.1") + "/health").status, 200);
    EXPECT_EQ(relay.serverNames(), (std::vector<std::string>{"localhost", ""}));
}

// The handshake fails, and nothing is sent, when the certificate does not chain to a
// trusted authority or does not name the host that was asked for.
TEST_F(HTTPSessionTLSTest, RefusesUntrustedOrMisnamedCertificate) {
    TestCertificateAuthority stranger("Stranger CA");
    struct Case {
        std::string name;
        TestCertificateAuthority::Issued issued;
        std::string host;
        bool trustTestAuthority;
        std::string reason;
    };
    // The relay sends its CA along, which the client finds nowhere in its store.
    const std::string untrusted = "self-signed certificate in certificate chain";
    const std::vector<Case> cases = {
        {"issued by an untrusted CA", stranger.issue({"localhost"}, {"127.0.0.1"}), "localhost", true, untrusted},
        {"only the system's CAs trusted", authority.issue({"localhost"}, {"127.0.0.1"}), "localhost", false, untrusted},
        {"issued for another host name", authority.issue({"relay.example"}, {}), "localhost", true,
         "hostname mismatch"},
        {"issued for a subdomain", authority.issue({"relay.localhost"}, {}), "localhost", true, "hostname mismatch"},
        {"name only, reached by address", authority.issue({"localhost"}, {}), "127.0.0.1", true, "IP address mismatch"},
        {"other address, reached by address", authority.issue({"localhost"}, {"127.0.0.2"}), "127.0.0.1", true,
         "IP address mismatch"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        FakeRelay relay(testCase.issued.certificateFile, testCase.issued.keyFile);
        relay.respond("GET", "/health", FakeResponse::json("{}"));
        auto session = testCase.trustTestAuthority ? trustingSession() : HTTPSession::make(io.get_executor());
        try {
            send(io, *session, relay.baseURL(testCase.host) + "/health");
            ADD_FAILURE() << "the request succeeded";
        } catch (const boost::system::system_error& error) {
            EXPECT_EQ(error.code().category(), asio::error::get_ssl_category()) << error.what();
            EXPECT_NE(std::string(error.what()).find(testCase.reason), std::string::npos) << error.what();
        }
        EXPECT_TRUE(relay.requests().empty());
        EXPECT_EQ(relay.handshakeCount(), 0u);
        EXPECT_EQ(session->handshakeCount(), 0u);
    }
}

// 1,000 sequential requests over HTTPS ride on one connection and one TLS handshake.
TEST_F(HTTPSessionTLSTest, ThousandRequestsShareOneHandshake) {
    const auto issued = authority.issue({"localhost"});
    FakeRelay relay(issued.certificateFile, issued.keyFile);
    relay.respond("GET", "/v1/tasks/t1", FakeResponse::json(R"({"task":{}})"));
    auto session = trustingSession();
    const std::string url = relay.baseURL("localhost") + "/v1/tasks/t1";
    for (int index = 0; index < 1000; ++index) ASSERT_EQ(send(io, *session, url).status, 200) << index;
    EXPECT_EQ(session->handshakeCount(), 1u);
    EXPECT_EQ(relay.handshakeCount(), 1u);
    EXPECT_EQ(relay.connectionCount(), 1u);
    EXPECT_EQ(relay.requests().size(), 1000u);
}

// A reused TLS connection that the relay drops before answering fails the request, which is
// not sent again; one it closed while idle is replaced. Each new connection costs one more
// handshake.
TEST_F(HTTPSessionTLSTest, ReplacesReusedConnectionClosedByRelay) {
    const auto issued = authority.issue({"localhost"});
    FakeRelay relay(issued.certificateFile, issued.keyFile);
    relay.enqueue("GET", "/a", FakeResponse::json("1"));
    relay.enqueue("GET", "/a", FakeResponse::dropped());
    relay.respond("GET", "/a", FakeResponse::json("2"));
    auto session = trustingSession();
    const std::string url = relay.baseURL("localhost") + "/a";
    EXPECT_EQ(send(io, *session, url).body, "1");
    EXPECT_THROW(send(io, *session, url), boost::system::system_error);
    EXPECT_EQ(relay.requests().size(), 2u);
    EXPECT_EQ(send(io, *session, url).body, "2");
    relay.closeIdleConnections();
    EXPECT_EQ(send(io, *session, url).body, "2");
    EXPECT_EQ(relay.requests().size(), 4u);
    EXPECT_EQ(relay.connectionCount(), 3u);
    EXPECT_EQ(session->handshakeCount(), 3u);
}

// A server that accepts the connection but never answers the handshake runs into the
// idle timeout.
TEST_F(HTTPSessionTLSTest, HandshakeTimesOutWhenServerStaysSilent) {
    asio::io_context listener;
    // Listening is enough: the kernel completes the TCP handshake without accept().
    asio::ip::tcp::acceptor silent(listener, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto session = trustingSession();
    HTTPRequest request;
    request.url = "https://localhost:" + std::to_string(silent.local_endpoint().port()) + "/health";
    request.timeout = std::chrono::milliseconds(200);
    const auto start = std::chrono::steady_clock::now();
    try {
        auto answer = asio::co_spawn(io, session->send(request), asio::use_future);
        io.restart();
        io.run();
        answer.get();
        ADD_FAILURE() << "the request succeeded";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::timed_out) << error.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(session->handshakeCount(), 0u);
}

// An extra authority file that cannot be read fails the request, not the whole program.
TEST_F(HTTPSessionTLSTest, ReportsUnreadableAuthorityFile) {
    const auto issued = authority.issue({"localhost"});
    FakeRelay relay(issued.certificateFile, issued.keyFile);
    HTTPSessionOptions options;
    options.extraCertificateAuthorityFile = authority.certificateFile() + ".missing";
    auto session = HTTPSession::make(io.get_executor(), options);
    EXPECT_THROW(send(io, *session, relay.baseURL("localhost") + "/health"), boost::system::system_error);
    EXPECT_EQ(relay.connectionCount(), 0u);
}

}  // namespace
