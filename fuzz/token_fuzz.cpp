// The security token: any text parses or is refused with a reason that never repeats the
// token, a part decodes back to the bytes it was made from, and a token that is taken gives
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

void CheckQuiet(const std::string& message, std::string_view secret) {
  if (secret.size() >= 24) FUZZ_CHECK(message.find(secret) == std::string::npos, "an error never repeats the token");
}

void Exercise(const std::string& token, std::string_view payload) {
  base::FakeClock clock;
  auto jwt = auth::parseJwt(token);
  if (!jwt) {
    CheckQuiet(jwt.error().message(), token);
    CheckQuiet(jwt.error().message(), payload);
  } else {
    FUZZ_CHECK(jwt->header.is_object() && jwt->payload.is_object(), "both parts are objects");
    (void)jwt->expired(clock);
  }
  auto t = auth::newPrincipalToken(token, clock);
  if (!t) {
    CheckQuiet(t.error().message(), token);
    CheckQuiet(t.error().message(), payload);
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
  Exercise(std::string(input), {});
  // The input as the payload of a token with a plain header and signature.
  const std::string token = "eyJhbGciOiJSUzI1NiIsImtpZCI6ImFzdyJ9." + Base64URL(input) + ".c2lnbmF0dXJlLWJ5dGVz";
  Exercise(token, input);
  // A part decodes to the bytes it was made from.
  auto back = auth::decodePart(Base64URL(input));
  FUZZ_CHECK(back.has_value() && *back == input, "a base64url part decodes back");
  auto part = auth::decodePart(input);
  if (part) FUZZ_CHECK(auth::decodePart(Base64URL(*part)).value_or("") == *part, "a decoded part encodes back");
  return 0;
}
