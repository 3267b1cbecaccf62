// Loopback address check over Boost.URL.
#include "kelo/platform/LoopbackURL.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace kelo::platform {

std::optional<LoopbackURL> parseLoopbackURL(std::string_view text) {
    auto parsed = boost::urls::parse_uri(boost::urls::string_view(text.data(), text.size()));
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& url = *parsed;
    if (url.scheme() != "http") return std::nullopt;
    // The host is compared as text, so other spellings of loopback such as "localhost" or "127.1"
    // are refused.
    if (url.encoded_host() != "127.0.0.1") return std::nullopt;
    if (!url.has_port() || url.port().empty()) return std::nullopt;
    if (url.has_userinfo() || url.has_query() || url.has_fragment()) return std::nullopt;
    LoopbackURL result;
    result.port = std::string(url.port());
    result.target = url.encoded_path().empty() ? std::string("/") : std::string(url.encoded_path());
    return result;
}

}  // namespace kelo::platform
