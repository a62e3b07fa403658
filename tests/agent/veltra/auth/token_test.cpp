/*
 * Tests how a compact JWT is split, decoded and judged by its expiry. parseJwt works on the text
 * alone and accepts any signature part, while newPrincipalToken also demands a usable "exp" claim
 * and judges validity by the clock it is given. Tokens are put together by the test PKI helpers
 * and time comes from a fake clock, so the results don't depend on the real time. Failures must
 * name the step without repeating anything from the token.
 */
#include "agent/veltra/auth/token.h"

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "testpki.h"

namespace auth {
namespace {

using authtest::Base64UrlNoPad;
using authtest::Jwt;

// Whole seconds, the unit of the "exp" claim, so tests can add an offset in seconds directly.
int64_t NowUnix(const base::FakeClock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

TEST(ParseJwt, AcceptsAndRefusesTheCompactForms) {
  const std::string header = Base64UrlNoPad(R"({"alg":"RS256"})");
  const std::string payload = Base64UrlNoPad(R"({"exp":1700000000,"sub":"x"})");
  struct Case {
    std::string name;
    std::string token;
    std::string error;  // empty: parses
  };
  // The header is 15 bytes, so 20 base64 characters; one more "A" makes 21, remainder 1, a length
  // no base64 text can have. The payload's 38 characters plus "AAA" make 41, again remainder 1.
  // The "+" case replaces a character, so its length stays valid and the alphabet alone is at
  // fault. Bytes after the JSON are refused in the header, where offset 13 is the trailing x
  // counted from one, but ignored in the payload.
  const std::vector<Case> cases = {
      {"three parts", header + "." + payload + ".sig", ""},
      {"empty signature", header + "." + payload + ".", ""},
      {"two parts", header + "." + payload, "the given token string contains an invalid number of parts"},
      {"four parts", header + "." + payload + ".a.b", "the given token string contains an invalid number of parts"},
      {"no dot", "abc", "the given token string contains an invalid number of parts"},
      // {"a":1} is 7 bytes: base64 of 10 characters, remainder 2 after dropping the padding.
      {"remainder 2 padded", Base64UrlNoPad(R"({"a":1})") + "." + payload + ".s", ""},
      // {"ab":1} is 8 bytes: remainder 3.
      {"remainder 3 padded", Base64UrlNoPad(R"({"ab":1})") + "." + payload + ".s", ""},
      {"remainder 1 header", header + "A." + payload + ".s", "failed to decode the header bytes: illegal base64 data"},
      {"remainder 1 payload", header + "." + payload + "AAA.s", "failed to decode the payload bytes: illegal base64 data"},
      {"standard alphabet refused", header.substr(0, header.size() - 1) + "+." + payload + ".s",
       "failed to decode the header bytes: illegal base64 data"},
      {"header array", Base64UrlNoPad("[1]") + "." + payload + ".s", "json: cannot read a array into an object"},
      {"header trailing bytes", Base64UrlNoPad(R"({"alg":"x"} x)") + "." + payload + ".s", "json: syntax error at offset 13"},
      {"payload trailing bytes ignored", header + "." + Base64UrlNoPad(R"({"exp":1} trailing)") + ".s", ""},
      {"payload not json", header + "." + Base64UrlNoPad("secret-bits") + ".s",
       "failed to decode the payload json: json: syntax error at offset 1"},
      {"payload string", header + "." + Base64UrlNoPad(R"("s")") + ".s",
       "failed to decode the payload json: json: cannot read a string into an object"},
  };
  for (const auto& c : cases) {
    auto parsed = parseJwt(c.token);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().message();
      // The raw text has to stay exactly as given, including an empty signature part with its
      // final dot.
      EXPECT_EQ(parsed->raw, c.token) << c.name;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_EQ(parsed.error().message(), c.error) << c.name;
    }
  }
}

TEST(ParseJwt, NumbersAreDoublesAndClaimsAreRead) {
  base::FakeClock clock;
  auto token = newPrincipalToken(Jwt({{"exp", NowUnix(clock) + 3600}, {"n", 3}, {"s", "v"}}), clock);
  ASSERT_TRUE(token.has_value()) << token.error().message();
  // The claim is written as the integer 3 but read back as a floating-point number, so code that
  // reads claims must not expect an integer type.
  EXPECT_TRUE((*token)->GetClaim("n")->is_number_float());
  EXPECT_EQ(*(*token)->GetClaim("s"), "v");
  EXPECT_EQ((*token)->GetClaim("missing").error().message(), "no such claim");
}

TEST(PrincipalToken, ExpiresAtTheBufferWindow) {
  base::FakeClock clock;
  const int64_t now = NowUnix(clock);
  struct Case {
    double exp;
    bool valid;
  };
  // A token must have more than 300 whole seconds left. Fractions of the expiry are dropped: 300.9
  // counts as 300 and is invalid, 301.2 counts as 301 and is valid.
  const std::vector<Case> cases = {
      {double(now + 301), true},   {double(now + 300), false}, {double(now + 299), false},
      {now + 300.9, false},        {now + 301.2, true},        {double(now - 10), false},
  };
  for (const auto& c : cases) {
    auto token = newPrincipalToken(Jwt({{"exp", c.exp}}), clock);
    // Even the token that expired 10 seconds ago is created without an error, so callers have to
    // ask Valid() and can't rely on construction.
    ASSERT_TRUE(token.has_value()) << c.exp;
    EXPECT_EQ((*token)->Valid(), c.valid) << "exp " << std::fixed << c.exp - now << " s ahead";
  }
  // The same token turns invalid as time passes.
  auto token = newPrincipalToken(Jwt({{"exp", now + 400}}), clock);
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE((*token)->Valid());
  // 400 - 100 leaves exactly 300 seconds, which is already invalid. The token reads the clock when
  // Valid() is called, not just when it is made.
  clock.Advance(std::chrono::seconds(100));
  EXPECT_FALSE((*token)->Valid());
}

TEST(PrincipalToken, RefusesAnExpiryThatCannotBeJudged) {
  base::FakeClock clock;
  struct Case {
    std::string payload;
    std::string reason;
  };
  // 18446744073709551615 is the largest unsigned 64-bit value and doesn't fit a signed 64-bit
  // time, so it is refused like 1e300. A payload of null parses as if it had no claims, unlike the
  // array and string refused in the first test.
  const std::vector<Case> cases = {
      {R"({"sub":"x"})", "the \"exp\" claim is missing"},
      {R"({"exp":"1700000000"})", "the \"exp\" claim is not a number"},
      {R"({"exp":null})", "the \"exp\" claim is not a number"},
      {R"({"exp":1e300})", "the \"exp\" claim is out of range"},
      {R"({"exp":-1e300})", "the \"exp\" claim is out of range"},
      {R"({"exp":18446744073709551615})", "the \"exp\" claim is out of range"},
      {"null", "the \"exp\" claim is missing"},
  };
  for (const auto& c : cases) {
    // Put together by hand so that the payload text reaches the parser exactly as written in the
    // case.
    std::string token = Base64UrlNoPad(R"({"alg":"x"})") + "." + Base64UrlNoPad(c.payload) + ".sig";
    auto parsed = newPrincipalToken(token, clock);
    ASSERT_FALSE(parsed.has_value()) << c.payload;
    EXPECT_EQ(parsed.error().message(), "failed to parse the token string: " + c.reason) << c.payload;
    // A parsed token without a usable expiry counts as expired, whatever the claim holds.
    auto jwt = parseJwt(token);
    // parseJwt accepts the same text that newPrincipalToken has just refused, so the refusal comes
    // from the expiry check and not from parsing.
    ASSERT_TRUE(jwt.has_value());
    EXPECT_TRUE(jwt->expired(clock)) << c.payload;
  }
}

TEST(PrincipalToken, ErrorsNeverQuoteTheToken) {
  base::FakeClock clock;
  const std::string secret = "s3cr3t-claim-value";
  // Each token fails at a different point, with the secret close by: broken JSON after it in the
  // payload, broken JSON after it in the header, and a missing third part.
  const std::vector<std::string> tokens = {
      Base64UrlNoPad(R"({"alg":"x"})") + "." + Base64UrlNoPad(R"({"k":")" + secret + R"(" ,,})") + ".sig",
      Base64UrlNoPad(R"({")" + secret + R"(" x})") + "." + Base64UrlNoPad("{}") + ".sig",
      Base64UrlNoPad(R"({"k":")" + secret + R"("})") + ".sig",
  };
  for (const auto& t : tokens) {
    auto parsed = newPrincipalToken(t, clock);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().message().starts_with("failed to parse the token string: ")) << parsed.error().message();
    // Looks for the decoded claim; the next check looks for the encoded token, since a message
    // could leak either form.
    EXPECT_EQ(parsed.error().message().find(secret), std::string::npos) << parsed.error().message();
    EXPECT_EQ(parsed.error().message().find(t), std::string::npos);
  }
}

}  // namespace
}  // namespace auth
