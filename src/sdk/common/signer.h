// Request signing: RSA PKCS #1 v1.5 SHA-256 signatures over a fixed list of headers, with a
// SHA-256 digest of the body for write requests, placed in the Authorization header.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "crypto/crypto.h"
#include "net/http.h"

namespace common {

// Where a signer gets its key and key identifier. Asked on every signing, key first; each
// call may refresh the provider's credentials, so a signer never caches either value.
// Thread safety is the provider's concern.
class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  virtual base::Result<std::shared_ptr<const crypto::RsaKey>> PrivateRSAKey() = 0;
  virtual base::Result<std::string> KeyID() = 0;
};

// Signs a fully built request in place; on error the request must not be sent.
class HTTPRequestSigner {
 public:
  virtual ~HTTPRequestSigner() = default;
  virtual base::Status Sign(net::Request& request) const = 0;
};

using SignerBodyHashPredicate = std::function<bool(const net::Request&)>;

// True exactly for "POST", "PUT" and "PATCH" (case-sensitive).
bool DefaultBodyHashPredicate(const net::Request& request);

// Header lists in signing order.
const std::vector<std::string>& DefaultGenericHeaders();   // date (request-target) host
const std::vector<std::string>& DefaultBodyHeaders();      // content-length content-type x-content-sha256
const std::vector<std::string>& OboGenericHeaders();       // the default list and hux-obo-token
const std::vector<std::string>& AuthClientGenericHeaders();  // date (request-target)

// The one signer. Holds no mutable state: several threads may sign with it at once.
class veltraRequestSigner final : public HTTPRequestSigner {
 public:
  veltraRequestSigner(std::shared_ptr<common::KeyProvider> provider, std::vector<std::string> generic_headers,
                      std::vector<std::string> body_headers, SignerBodyHashPredicate should_hash_body);

  base::Status Sign(net::Request& request) const override;

  std::shared_ptr<common::KeyProvider> KeyProvider;
  std::vector<std::string> GenericHeaders;
  std::vector<std::string> BodyHeaders;
  SignerBodyHashPredicate ShouldHashBody;
};

// The service clients' signer: default lists and predicate.
std::shared_ptr<HTTPRequestSigner> DefaultRequestSigner(std::shared_ptr<KeyProvider> provider);
// Given lists, default predicate.
std::shared_ptr<HTTPRequestSigner> RequestSigner(std::shared_ptr<KeyProvider> provider,
                                                 std::vector<std::string> generic_headers,
                                                 std::vector<std::string> body_headers);
std::shared_ptr<HTTPRequestSigner> RequestSignerWithBodyHashingPredicate(std::shared_ptr<KeyProvider> provider,
                                                                         std::vector<std::string> generic_headers,
                                                                         std::vector<std::string> body_headers,
                                                                         SignerBodyHashPredicate should_hash_body);

// Base64 of the SHA-256 of the body; sets the Content-Length header to the body's length on
// the way. The body is held in memory, so reading it cannot fail.
base::Result<std::string> GetBodyHash(net::Request& request);

// The text that is signed: one "name: value" line per listed header, joined by "\n".
std::string SigningString(const net::Request& request, const std::vector<std::string>& headers);

}  // namespace common
