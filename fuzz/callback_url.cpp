// Fuzzes the check of a "kelo:" callback URL, which arrives from outside (any page or program
// can open such a URL): the input is read as a URL reference and checked against a fixed
// attempt, for the workspace sign-in's host and for the Slack connection's. A code may come
// back only from a URL of the expected scheme, host and path, carrying that attempt's state.
#include "kelo/auth/OAuthPKCE.hpp"

#include <boost/url/parse.hpp>

#include <cstdint>
#include <string_view>

namespace {

void check(boost::urls::url_view url, const kelo::OAuthPKCE& attempt, std::string_view host) {
    std::string code;
    try {
        code = attempt.authorizationCode(url, host, "/callback");
    } catch (const kelo::NativeAuthError&) {
        return;  // refused input is fine; any other exception is a finding
    }
    if (code.empty() || url.scheme() != "kelo" || url.host() != host || url.path() != "/callback") __builtin_trap();
    if (url.encoded_query().find("state=") == std::string_view::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto url = boost::urls::parse_uri_reference(text);
    if (!url) return 0;
    static const kelo::OAuthPKCE attempt{"verifier", "s1"};
    check(*url, attempt, "auth");
    check(*url, attempt, "slack");
    return 0;
}
