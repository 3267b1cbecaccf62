// OAuthPKCE: base64url and S256 against the RFCs' own examples, generated values, and the
// callback check in its order.
#include "kelo/auth/OAuthPKCE.hpp"

#include "support/AsyncTestSupport.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace kelo {
namespace {

using test::errorOf;
using Case = NativeAuthError::Case;

// RFC 4648 section 10 vectors, in the URL-safe alphabet without padding, and the two
// characters that differ from standard base64.
TEST(OAuthPKCETest, Base64URLMatchesRFC4648) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg"},
        {"fo", "Zm8"},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg"},
        {"fooba", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "-_8"},
        {"\xfb\xef\xbe", "----"},
        {"\xff\xff\xff", "____"},
        {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(OAuthPKCE::base64URL(bytes), text) << text;
}

// RFC 7636 appendix B: the verifier's 32 octets, the verifier and its S256 challenge.
TEST(OAuthPKCETest, RFC7636ExamplePair) {
    const std::array<unsigned char, 32> octets = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                                  125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                                  191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    EXPECT_EQ(OAuthPKCE::base64URL(std::string(octets.begin(), octets.end())), verifier);

    const OAuthPKCE attempt{verifier, "state"};
    EXPECT_EQ(attempt.challenge(), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// A generated verifier and state are 43 base64url characters each, and differ from each other
// and from those of other attempts.
TEST(OAuthPKCETest, GeneratedValues) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const OAuthPKCE attempt = OAuthPKCE::generate();
        for (const std::string& value : {attempt.verifier, attempt.state}) {
            EXPECT_EQ(value.size(), 43U);
            EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                      std::string::npos)
                << value;
            EXPECT_TRUE(seen.insert(value).second) << value;
        }
        EXPECT_EQ(attempt.challenge().size(), 43U);
    }
}

struct CallbackCase {
    const char* name;
    const char* url;
    std::optional<Case> error;  // nothing: the check gives `code`
    const char* code = "";
};

// The callback check, case by case: the first failing check decides the error.
TEST(OAuthPKCETest, CallbackChecks) {
    const OAuthPKCE attempt{"verifier", "s1"};
    const std::vector<CallbackCase> cases = {
        {"plain", "kelo://auth/callback?state=s1&code=c1", std::nullopt, "c1"},
        {"code first", "kelo://auth/callback?code=c1&state=s1", std::nullopt, "c1"},
        {"percent-decoded", "kelo://auth/callback?state=s%31&code=a%2Fb%20c", std::nullopt, "a/b c"},
        {"plus stays plus", "kelo://auth/callback?state=s1&code=a+b", std::nullopt, "a+b"},
        {"value with =", "kelo://auth/callback?state=s1&code=a=b", std::nullopt, "a=b"},
        {"fragment ignored", "kelo://auth/callback?state=s1&code=c1#x", std::nullopt, "c1"},
        {"other items ignored", "kelo://auth/callback?x=1&state=s1&Code=2&code=c1", std::nullopt, "c1"},
        // Scheme, host and path, before anything else.
        {"other scheme", "https://auth/callback?state=s1&code=c1", Case::invalidCallback},
        {"scheme in capitals", "KELO://auth/callback?state=s1&code=c1", Case::invalidCallback},
        {"other host", "kelo://slack/callback?state=s1&code=c1", Case::invalidCallback},
        {"host in capitals", "kelo://Auth/callback?state=s1&code=c1", Case::invalidCallback},
        {"no host", "kelo:/callback?state=s1&code=c1", Case::invalidCallback},
        {"empty host", "kelo:///callback?state=s1&code=c1", Case::invalidCallback},
        {"longer path", "kelo://auth/callback/extra?state=s2", Case::invalidCallback},
        {"trailing slash", "kelo://auth/callback/?state=s1&code=c1", Case::invalidCallback},
        {"no path", "kelo://auth?state=s1&code=c1", Case::invalidCallback},
        // State.
        {"no query", "kelo://auth/callback", Case::stateMismatch},
        {"empty query", "kelo://auth/callback?", Case::stateMismatch},
        {"empty query before a fragment", "kelo://auth/callback?#state=s1&code=c1", Case::stateMismatch},
        {"state only in the fragment", "kelo://auth/callback?x#state=s1&code=c1", Case::stateMismatch},
        {"no state", "kelo://auth/callback?code=c1", Case::stateMismatch},
        {"other state", "kelo://auth/callback?state=s2&code=c1", Case::stateMismatch},
        {"state without value", "kelo://auth/callback?state&code=c1", Case::stateMismatch},
        {"empty state", "kelo://auth/callback?state=&code=c1", Case::stateMismatch},
        {"repeated state", "kelo://auth/callback?state=s1&state=s1&code=c1", Case::stateMismatch},
        {"state in capitals", "kelo://auth/callback?STATE=s1&code=c1", Case::stateMismatch},
        {"state before error", "kelo://auth/callback?state=s2&error=access_denied", Case::stateMismatch},
        // Error.
        {"error with code", "kelo://auth/callback?state=s1&error=access_denied&code=c1", Case::cancelled},
        {"error without value", "kelo://auth/callback?state=s1&error", Case::cancelled},
        {"empty error", "kelo://auth/callback?error=&state=s1&code=c1", Case::cancelled},
        // Code.
        {"no code", "kelo://auth/callback?state=s1", Case::invalidCallback},
        {"empty code", "kelo://auth/callback?state=s1&code=", Case::invalidCallback},
        {"code without value", "kelo://auth/callback?state=s1&code", Case::invalidCallback},
        {"repeated code", "kelo://auth/callback?state=s1&code=c1&code=c1", Case::invalidCallback},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const auto url = boost::urls::parse_uri_reference(item.url);
        ASSERT_TRUE(url) << item.url;
        std::optional<std::string> code;
        const auto error =
            errorOf<NativeAuthError>([&] { code = attempt.authorizationCode(*url, "auth", "/callback"); });
        if (item.error) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->errorCase(), *item.error);
            EXPECT_FALSE(code);
        } else {
            EXPECT_FALSE(error) << (error ? error->what() : "");
            EXPECT_EQ(code, item.code);
        }
    }
}

// The Slack flow's callback passes with its own host, and not with the sign-in's.
TEST(OAuthPKCETest, ExpectedHostDecides) {
    const OAuthPKCE attempt{"verifier", "s1"};
    const auto slack = boost::urls::parse_uri("kelo://slack/callback?state=s1&code=c9").value();
    EXPECT_EQ(attempt.authorizationCode(slack, "slack", "/callback"), "c9");
    EXPECT_EQ(errorOf<NativeAuthError>([&] { (void)attempt.authorizationCode(slack, "auth", "/callback"); }),
              NativeAuthError::invalidCallback());
}

// Each case's sentence; errors compare and hash by case.
TEST(NativeAuthErrorTest, Descriptions) {
    const std::vector<std::pair<NativeAuthError, std::string>> cases = {
        {NativeAuthError::randomness(), "Kelo could not create a secure sign-in request. Try again."},
        {NativeAuthError::invalidCallback(), "The sign-in response was not intended for Kelo."},
        {NativeAuthError::stateMismatch(), "This sign-in response does not match your request. Start sign-in again."},
        {NativeAuthError::cancelled(), "Sign-in was cancelled."},
        {NativeAuthError::alreadyActive(), "A sign-in is already open. Complete or close it first."},
        {NativeAuthError::startFailed(), "Kelo could not open the sign-in window."},
    };
    ASSERT_EQ(cases.size(), NativeAuthError::allCases.size());
    std::unordered_set<NativeAuthError> distinct;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [error, sentence] = cases[i];
        EXPECT_EQ(error.errorCase(), NativeAuthError::allCases[i]);
        EXPECT_EQ(error.errorDescription(), sentence);
        EXPECT_EQ(std::string(error.what()), sentence);
        EXPECT_EQ(error, NativeAuthError(error.errorCase()));
        distinct.insert(error);
    }
    EXPECT_EQ(distinct.size(), cases.size());
}

}  // namespace
}  // namespace kelo
