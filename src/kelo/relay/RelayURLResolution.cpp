// RelayClient's addresses: the base-URL policy, identifier encoding, the sign-in URL and the
// resolution of a request path against the base URL.
#include "kelo/relay/RelayClient.hpp"
#include "kelo/relay/RelayClientInternal.hpp"

#include "kelo/platform/Text.hpp"
#include "kelo/platform/UTF8.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

namespace kelo {
namespace {

constexpr std::array<std::string_view, 4> loopbackHosts = {"localhost", "127.0.0.1", "[::1]", "::1"};

void appendPercentEncoded(std::string& out, unsigned char byte) {
    constexpr const char* hex = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(hex[byte >> 4]);
    out.push_back(hex[byte & 0x0F]);
}

/// Characters that cannot stand in a URL reference are percent-encoded (as the platform URL
/// parsers do); "%" stays, so an escape that is already there is kept and a broken one is
/// refused by the parser.
std::string escapeForReference(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (const char ch : path) {
        const auto byte = static_cast<unsigned char>(ch);
        const bool invalid = byte >= 0x80 || byte <= 0x20 || byte == 0x7F ||
                             std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos;
        if (invalid) {
            appendPercentEncoded(out, byte);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

/// Whether a segment is "." or ".." once "%2E" is read as a dot, as reference resolution
/// reads it.
bool isDotSegment(std::string_view segment) {
    std::size_t dots = 0;
    for (std::size_t i = 0; i < segment.size();) {
        if (segment[i] == '.') {
            ++i;
        } else if (segment.size() - i >= 3 && segment[i] == '%' && segment[i + 1] == '2' &&
                   (segment[i + 2] == 'e' || segment[i + 2] == 'E')) {
            i += 3;
        } else {
            return false;
        }
        ++dots;
    }
    return dots == 1 || dots == 2;
}

/// RFC 3986 remove_dot_segments, on the encoded path: "%2F" inside a segment stays as it is.
std::string removeDotSegments(std::string_view input) {
    std::string output;
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            const std::size_t last = output.rfind('/');
            output.erase(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            const std::size_t next = input.find('/', 1);
            const std::size_t length = next == std::string_view::npos ? input.size() : next;
            output.append(input.substr(0, length));
            input.remove_prefix(length);
        }
    }
    return output;
}

}  // namespace

namespace detail {

// Resolution is done here on the encoded form, since an identifier's "%2F" must stay inside
// its segment. Dot segments in `path` are refused: an identifier such as ".." must never
// climb out of its place.
std::string requestURL(const boost::urls::url& baseURL, std::string_view path) {
    const std::string escaped = escapeForReference(path);
    auto parsed = boost::urls::parse_uri_reference(escaped);
    if (!parsed) throw RelayError::invalidURL();
    const boost::urls::url_view reference = *parsed;
    const std::string_view referencePath = reference.encoded_path();
    for (std::size_t start = 0; start <= referencePath.size();) {
        std::size_t end = referencePath.find('/', start);
        if (end == std::string_view::npos) end = referencePath.size();
        if (isDotSegment(referencePath.substr(start, end - start))) throw RelayError::invalidURL();
        start = end + 1;
    }
    boost::urls::url resolved = baseURL;
    std::string basePath(resolved.encoded_path());
    if (basePath.empty() || basePath.back() != '/') basePath.push_back('/');
    if (reference.has_scheme()) {
        resolved = boost::urls::url(reference);
        resolved.set_encoded_path(removeDotSegments(referencePath));
    } else if (reference.has_authority()) {
        resolved.set_encoded_authority(reference.encoded_authority());
        resolved.set_encoded_path(removeDotSegments(referencePath));
    } else if (referencePath.empty()) {
        resolved.set_encoded_path(basePath);
    } else if (referencePath.front() == '/') {
        resolved.set_encoded_path(removeDotSegments(referencePath));
    } else {
        resolved.set_encoded_path(removeDotSegments(basePath + std::string(referencePath)));
    }
    if (reference.has_query()) {
        resolved.set_encoded_query(reference.encoded_query());
    } else {
        resolved.remove_query();
    }
    resolved.remove_fragment();
    return std::string(resolved.buffer());
}

}  // namespace detail

bool RelayClient::isAllowedBaseURL(boost::urls::url_view url) {
    if (url.has_userinfo() || url.has_query() || url.has_fragment()) return false;
    if (!url.has_authority()) return false;
    const std::string host = platform::asciiLowercased(url.host());
    if (host.empty()) return false;
    if (!url.has_scheme()) return false;
    const std::string_view scheme = url.scheme();
    if (scheme == "https") return true;
    if (scheme == "http") {
        return std::find(loopbackHosts.begin(), loopbackHosts.end(), host) != loopbackHosts.end();
    }
    return false;
}

std::string RelayClient::safe(std::string_view identifier) {
    std::string out;
    out.reserve(identifier.size());
    for (std::size_t i = 0; i < identifier.size();) {
        const std::size_t start = i;
        const char32_t c = platform::decodeUTF8(identifier, i);
        const std::string_view bytes = identifier.substr(start, i - start);
        const bool validScalar = !(c == 0xFFFD && bytes != "\xEF\xBF\xBD");
        const bool kept = validScalar && ((c < 0x80 && std::string_view("-._~").find(static_cast<char>(c)) !=
                                                           std::string_view::npos) ||
                                          (U_GET_GC_MASK(static_cast<UChar32>(c)) &
                                           (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0);
        if (kept) {
            out.append(bytes);
        } else {
            for (const char byte : bytes) appendPercentEncoded(out, static_cast<unsigned char>(byte));
        }
    }
    return out;
}

boost::urls::url RelayClient::signInURL(std::string_view challenge, std::string_view state) const {
    boost::urls::url url = baseURL_;
    std::string path(url.encoded_path());
    if (path.empty() || path.back() != '/') path.push_back('/');
    path += "auth/start";
    url.set_encoded_path(path);
    const auto component = [](std::string_view text) {
        return boost::urls::encode(text, boost::urls::unreserved_chars);
    };
    url.set_encoded_query("code_challenge=" + component(challenge) + "&code_challenge_method=S256&state=" +
                          component(state));
    return url;
}

}  // namespace kelo
