// The security token the authentication service hands out: a compact JSON Web Token that the
// agent carries in its key ids and reads only for its expiry. Its signature is not checked
// here; the service that issued it is the one that checks it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"

namespace auth {

// A token is unusable from this long before its "exp" time on.
inline constexpr std::chrono::seconds kTokenBufferTime{300};

// The current token of a federation client. Immutable once built; any thread may use it.
class securityToken {
 public:
  virtual ~securityToken() = default;
  // The claim's value, or "no such claim".
  virtual base::Result<nlohmann::json> GetClaim(std::string_view name) const = 0;
  // The token exactly as received.
  virtual const std::string& String() const = 0;
  // False from kTokenBufferTime before "exp" on, and for a token without a usable "exp".
  virtual bool Valid() const = 0;
};

// The parsed token. Numbers of the payload are held as double-precision values.
struct jwtToken {
  std::string raw;
  nlohmann::json header;
  nlohmann::json payload;

  // True when "exp" (truncated to whole seconds) is at or before now + kTokenBufferTime, and
  // when "exp" is missing or unusable (see checkExpiry).
  bool expired(const base::Clock& clock) const;
};

// The bytes of one base64url part, padded with "=" to a multiple of 4 first.
base::Result<std::string> decodePart(std::string_view part);

// Splits and decodes the three parts. Error texts never contain the token.
base::Result<jwtToken> parseJwt(std::string_view tokenString);

// The "exp" claim in whole seconds, or the reason it cannot be used: missing, not a number,
// not finite, or so far from now that no clock can hold it.
base::Result<int64_t> checkExpiry(const jwtToken& token);

// Parses the token and refuses one without a usable "exp" (a token that can never be judged
// would otherwise be renewed on every use, or never). The clock judges Valid().
// Error: "failed to parse the token string: " and the reason.
base::Result<std::shared_ptr<const securityToken>> newPrincipalToken(std::string tokenString, const base::Clock& clock);

// The text of a JSON decoding error: its kind and byte offset, never the text that was read
// (which may be a token or a private key).
std::string jsonErrorText(const std::exception& e);

}  // namespace auth
