// The security token: any text parses or is refused with a reason that never repeats the
// token or the text read, a part decodes back to the bytes it was made from, and a token that is taken gives
// its expiry and claims without failing.
#include <string>

#include "agent/veltra/auth/token.h"
#include "base/fake_clock.h"
#include "crypto/sign.h"
#include "fuzz_util.h"

namespace {

std::string Base64URL(std::string_view bytes) {
  std::string s = crypto::kvfips_Base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// Parts of the planted token that no error text holds unless it repeats the token, and the
// context the JSON reader's own messages quote ("last read: '...'").
constexpr std::string_view kHeader = "eyJhbGciOiJSUzI1NiIsImtpZCI6ImFzdyJ9";
constexpr std::string_view kSignature = "c2lnbmF0dXJlLWJ5dGVz";

void CheckQuiet(const std::string& message) {
  FUZZ_CHECK(message.find(kHeader) == std::string::npos, "an error never repeats the token");
  FUZZ_CHECK(message.find(kSignature) == std::string::npos, "an error never repeats the token");
  FUZZ_CHECK(message.find("last read") == std::string::npos, "an error never quotes what the JSON reader read");
}

void Exercise(const std::string& token) {
  base::FakeClock clock;
  auto jwt = auth::parseJwt(token);
  if (!jwt) {
    CheckQuiet(jwt.error().message());
  } else {
    FUZZ_CHECK(jwt->header.is_object() && jwt->payload.is_object(), "both parts are objects");
    (void)jwt->expired(clock);
  }
  auto t = auth::newPrincipalToken(token, clock);
  if (!t) {
    CheckQuiet(t.error().message());
    return;
  }
  FUZZ_CHECK((*t)->String() == token, "the token is kept as received");
  (void)(*t)->Valid();
  auto exp = (*t)->GetClaim("exp");
  FUZZ_CHECK(exp.has_value(), "a taken token has its exp claim");
  (void)(*t)->GetClaim("sub");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  // The input as a whole token.
  Exercise(std::string(input));
  // The input as the payload of a token with a plain header and signature.
  Exercise(std::string(kHeader) + "." + Base64URL(input) + "." + std::string(kSignature));
  // A part decodes to the bytes it was made from.
  auto back = auth::decodePart(Base64URL(input));
  FUZZ_CHECK(back.has_value() && *back == input, "a base64url part decodes back");
  auto part = auth::decodePart(input);
  if (part) FUZZ_CHECK(auth::decodePart(Base64URL(*part)).value_or("") == *part, "a decoded part encodes back");
  return 0;
}
