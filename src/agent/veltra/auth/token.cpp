/*
 * Turns a compact three-part token string into an object that answers claim lookups and judges its
 * own expiry. newPrincipalToken runs parseJwt, which decodes each of the first two parts and
 * parses it as JSON, then checkExpiry, and only a token that passes both becomes a principalToken.
 * Valid() goes through jwtToken::expired, which reads "exp" again with checkExpiry and compares it
 * with the clock at that moment.
 */
#include "agent/veltra/auth/token.h"

#include <cmath>
#include <sstream>

#include "agent/veltra/auth/internal.h"
#include "sdk/common/log.h"
#include "crypto/sign.h"

namespace auth {

namespace {

// Beyond this many seconds from the epoch (about the year 2255) a time no longer fits the
// clock's nanosecond count; such an "exp" is refused rather than converted.
constexpr double kMaxExpSeconds = 9.0e9;

// Go-like JSON values: every number becomes a double.
void numbersToDouble(nlohmann::json& j) {
  // Integers beyond 2^53 lose precision here: 9007199254740993 becomes 9007199254740992.
  if (j.is_number_integer() || j.is_number_unsigned()) {
    j = j.get<double>();
  } else if (j.is_structured()) {
    for (auto& v : j) numbersToDouble(v);
  }
}

// A document decoded into a map: an object, or null (which leaves the map empty).
base::Status checkObject(const nlohmann::json& j) {
  // A payload of null passes this check, but checkExpiry refuses it later because it holds no
  // "exp".
  if (j.is_object() || j.is_null()) return {};
  return base::Fail(fmt::format("json: cannot read a {} into an object", j.type_name()));
}

// Keeps a reference to the clock, not a copy, so the clock must outlive the token and each holder
// of a pointer to it.
class principalToken final : public securityToken {
 public:
  principalToken(std::string tokenString, jwtToken jwt, const base::Clock& clock)
      : tokenString_(std::move(tokenString)), jwtToken_(std::make_shared<const jwtToken>(std::move(jwt))), clock_(clock) {}

  base::Result<nlohmann::json> GetClaim(std::string_view name) const override {
    // A null payload has no members to search, so it is answered like a missing claim.
    if (!jwtToken_->payload.is_object()) return base::Fail("no such claim");
    auto it = jwtToken_->payload.find(name);
    if (it == jwtToken_->payload.end()) return base::Fail("no such claim");
    return *it;
  }
  const std::string& String() const override { return tokenString_; }
  bool Valid() const override { return !jwtToken_->expired(clock_); }

 private:
  std::string tokenString_;
  std::shared_ptr<const jwtToken> jwtToken_;
  const base::Clock& clock_;
};

}  // namespace

std::string jsonErrorText(const std::exception& e) {
  if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
    return fmt::format("json: syntax error at offset {}", pe->byte);
  }
  if (dynamic_cast<const nlohmann::json::type_error*>(&e) != nullptr) return "json: value of the wrong type";
  // Reached by other exceptions, such as the out-of-range error the JSON library throws for a
  // number like 1e999.
  return "json: invalid document";
}

base::Result<std::string> decodePart(std::string_view part) {
  // The URL-safe alphabet: the standard one's "+" and "/" do not belong to it.
  std::string text(part);
  for (char& c : text) {
    // This test sees the original character, before the mapping below, so a "+" made from "-" is
    // not refused.
    if (c == '+' || c == '/') return base::Fail("illegal base64 data");
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // A part of 10 characters has remainder 2 and gets two "=", which makes 12.
  if (size_t rem = text.size() % 4; rem != 0) text.append(4 - rem, '=');
  return crypto::kvfips_Base64Decode(text);
}

base::Result<jwtToken> parseJwt(std::string_view tokenString) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Empty parts are kept: "a.b." gives three parts with the last one empty, and an empty string
  // gives one part.
  while (true) {
    size_t dot = tokenString.find('.', start);
    parts.push_back(tokenString.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The third part is only counted; it is never decoded.
  if (parts.size() != 3) return base::Fail("the given token string contains an invalid number of parts");

  jwtToken token;
  auto header = decodePart(parts[0]);
  if (!header) return base::Fail(base::Wrap("failed to decode the header bytes", header.error()));
  try {
    // Unlike the payload below, the header must be a single JSON value: anything but white space
    // after it is an error.
    token.header = nlohmann::json::parse(*header);
  } catch (const std::exception& e) {
    return base::Fail(jsonErrorText(e));
  }
  if (auto ok = checkObject(token.header); !ok) return base::Fail(ok.error());

  auto payload = decodePart(parts[1]);
  if (!payload) return base::Fail(base::Wrap("failed to decode the payload bytes", payload.error()));
  try {
    // Reads the first JSON value and ignores what follows it.
    std::istringstream in(*payload);
    in >> token.payload;
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("failed to decode the payload json: {}", jsonErrorText(e)));
  }
  if (auto ok = checkObject(token.payload); !ok) {
    return base::Fail(base::Wrap("failed to decode the payload json", ok.error()));
  }
  numbersToDouble(token.payload);
  token.raw = std::string(tokenString);
  return token;
}

base::Result<int64_t> checkExpiry(const jwtToken& token) {
  // The lookup below is on a const value, where operator[] requires the key to exist, so this test
  // has to come first.
  if (!token.payload.is_object() || !token.payload.contains("exp")) return base::Fail("the \"exp\" claim is missing");
  const auto& exp = token.payload["exp"];
  if (!exp.is_number()) return base::Fail("the \"exp\" claim is not a number");
  double seconds = exp.get<double>();
  if (!std::isfinite(seconds)) return base::Fail("the \"exp\" claim is not finite");
  // The limit of 9.0e9 seconds is 9.0e18 nanoseconds, just under the 64-bit maximum of about
  // 9.22e18. This and the finite check must precede the cast, because converting a double that
  // does not fit is undefined.
  if (std::fabs(seconds) >= kMaxExpSeconds) return base::Fail("the \"exp\" claim is out of range");
  return static_cast<int64_t>(std::trunc(seconds));
}

bool jwtToken::expired(const base::Clock& clock) const {
  auto exp = checkExpiry(*this);
  if (!exp) return true;
  base::WallTime expTime{std::chrono::seconds(*exp)};
  // With "exp" at 1000, the token is still good at 699 and counts as expired from 700 on, since
  // 1000 is not later than 700 + 300.
  if (expTime > clock.Now() + kTokenBufferTime) return false;
  common::Debugf("Token expires at:  {}, currently expired due to bufferTime: {}", timeOfDay(expTime), true);
  return true;
}

base::Result<std::shared_ptr<const securityToken>> newPrincipalToken(std::string tokenString, const base::Clock& clock) {
  auto jwt = parseJwt(tokenString);
  if (!jwt) return base::Fail(base::Wrap("failed to parse the token string", jwt.error()));
  if (auto exp = checkExpiry(*jwt); !exp) return base::Fail(base::Wrap("failed to parse the token string", exp.error()));
  // The string is moved only now, after parseJwt has finished reading it through a view.
  return std::make_shared<const principalToken>(std::move(tokenString), std::move(*jwt), clock);
}

}  // namespace auth
