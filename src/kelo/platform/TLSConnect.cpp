// Connecting and TLS for our HTTP and WebSocket clients.
#include "kelo/platform/TLSConnect.hpp"

#include "kelo/platform/OneShot.hpp"
#include "kelo/platform/Text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kelo::platform::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

[[noreturn]] void throwSSLError() {
    throw boost::system::system_error(
        boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
}

}  // namespace

bool isToken(std::string_view text) {
    static constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || marks.find(c) != std::string_view::npos;
    });
}

bool isFieldValue(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string NetworkEndpoint::poolKey() const { return (secure ? "s:" : "p:") + asciiLowercased(host) + ":" + port; }

NetworkEndpoint parseEndpoint(std::string_view url, std::string_view plainScheme, std::string_view secureScheme) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) throw std::invalid_argument("The request URL is not an absolute URL.");
    const auto& view = *parsed;
    NetworkEndpoint endpoint;
    if (beast::iequals(view.scheme(), secureScheme)) {
        endpoint.secure = true;
    } else if (!beast::iequals(view.scheme(), plainScheme)) {
        throw std::invalid_argument("The request URL has an unsupported scheme.");
    }
    if (view.has_userinfo()) throw std::invalid_argument("The request URL carries a user or password.");
    if (view.host_type() == boost::urls::host_type::none || view.host_type() == boost::urls::host_type::ipvfuture)
        throw std::invalid_argument("The request URL has no usable host.");
    endpoint.host = view.host_address();
    if (endpoint.host.empty()) throw std::invalid_argument("The request URL has no usable host.");
    endpoint.port = view.has_port() && !view.port().empty() ? std::string(view.port())
                                                            : std::string(endpoint.secure ? "443" : "80");
    endpoint.hostHeader = std::string(view.encoded_host_and_port());
    if (!endpoint.hostHeader.empty() && endpoint.hostHeader.back() == ':') endpoint.hostHeader.pop_back();
    endpoint.target = std::string(view.encoded_target());
    if (endpoint.target.empty() || endpoint.target.front() != '/') endpoint.target.insert(0, "/");
    return endpoint;
}

std::shared_ptr<asio::ssl::context> makeClientTLSContext(const std::optional<std::string>& extraAuthorityFile) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
    if (::SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) throwSSLError();
    context->set_verify_mode(asio::ssl::verify_peer);
    context->set_default_verify_paths();
    if (extraAuthorityFile) context->load_verify_file(*extraAuthorityFile);
    return context;
}

namespace {

/// The addresses of the endpoint's host, or timed_out once `timeout` has passed. The system
/// resolver (getaddrinfo on Asio's resolver thread) cannot be interrupted: cancelling only
/// drops its answer when it comes. So the caller stops waiting at the deadline and the lookup
/// ends in the background, where its handler touches nothing but the one-shot it shares.
asio::awaitable<asio::ip::tcp::resolver::results_type> resolve(asio::any_io_executor executor,
                                                               const NetworkEndpoint& endpoint,
                                                               std::chrono::milliseconds timeout) {
    using Results = asio::ip::tcp::resolver::results_type;
    const OneShot<Results> lookup;
    asio::ip::tcp::resolver resolver(executor);
    resolver.async_resolve(endpoint.host, endpoint.port,
                           [lookup](const boost::system::error_code& error, Results results) {
                               if (error) {
                                   lookup.fail(std::make_exception_ptr(boost::system::system_error(error)));
                               } else {
                                   lookup.resume(std::move(results));
                               }
                           });
    asio::steady_timer watchdog(executor);
    watchdog.expires_after(timeout);
    watchdog.async_wait([lookup](const boost::system::error_code& error) {
        if (!error) lookup.fail(std::make_exception_ptr(boost::system::system_error(asio::error::timed_out)));
    });
    // Leaving this frame, on any path, cancels both: the resolver's answer and the watchdog's
    // expiry then find the one-shot settled or nobody waiting.
    auto answer = lookup.value();
    co_return co_await std::move(answer);
}

}  // namespace

asio::awaitable<void> connectTCP(beast::tcp_stream& stream, const NetworkEndpoint& endpoint,
                                 std::chrono::milliseconds timeout) {
    std::vector<asio::ip::tcp::endpoint> addresses;
    // An address needs no lookup. Going around the resolver also keeps requests to an address
    // (every loopback one) from queueing behind a slow lookup on Asio's one resolver thread.
    boost::system::error_code addressError;
    const auto address = asio::ip::make_address(endpoint.host, addressError);
    std::uint16_t port = 0;
    const char* portEnd = endpoint.port.data() + endpoint.port.size();
    const auto [parsedEnd, portError] = std::from_chars(endpoint.port.data(), portEnd, port);
    if (!addressError && portError == std::errc() && parsedEnd == portEnd) {
        addresses.emplace_back(address, port);
    } else {
        auto lookup = resolve(stream.get_executor(), endpoint, timeout);
        const auto results = co_await std::move(lookup);
        for (const auto& entry : results) addresses.push_back(entry.endpoint());
    }
    // One address at a time, rather than Asio's range connect: that reports a socket it could
    // not open (no descriptor left) as operation_aborted, which everywhere else means that
    // the caller cancelled. The timeout is one deadline for all of them.
    stream.expires_after(timeout);
    boost::system::error_code failure = asio::error::not_found;
    for (const auto& candidate : addresses) {
        boost::system::error_code ignored;
        stream.socket().close(ignored);  // what an earlier address left
        auto [error] = co_await stream.async_connect(candidate, asio::as_tuple(asio::use_awaitable));
        if (!error) {
            stream.socket().set_option(asio::ip::tcp::no_delay(true));
            co_return;
        }
        failure = error;
        if (error == asio::error::operation_aborted || error == beast::error::timeout) break;
    }
    throw boost::system::system_error(failure);
}

asio::awaitable<void> handshakeTLS(TLSStream& stream, const NetworkEndpoint& endpoint,
                                   std::chrono::milliseconds timeout) {
    SSL* ssl = stream.native_handle();
    boost::system::error_code addressError;
    asio::ip::make_address(endpoint.host, addressError);
    if (addressError) {
        // A host name: announce it (SNI) and require the certificate to name it.
        if (::SSL_set_tlsext_host_name(ssl, endpoint.host.c_str()) != 1) throwSSLError();
        ::SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (::SSL_set1_host(ssl, endpoint.host.c_str()) != 1) throwSSLError();
    } else {
        // An address is never sent as SNI; the certificate must list it as an IP entry.
        if (::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl), endpoint.host.c_str()) != 1) throwSSLError();
    }
    beast::get_lowest_layer(stream).expires_after(timeout);
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (!error) co_return;
    // OpenSSL's error says only "certificate verify failed"; name the reason too.
    const long verification = ::SSL_get_verify_result(ssl);
    if (verification != X509_V_OK)
        throw boost::system::system_error(error, ::X509_verify_cert_error_string(verification));
    throw boost::system::system_error(error);
}

boost::system::error_code normalizedError(boost::system::error_code code) {
    if (code == beast::error::timeout) return asio::error::timed_out;
    return code;
}

}  // namespace kelo::platform::detail
