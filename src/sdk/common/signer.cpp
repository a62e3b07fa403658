/*
 * Signs HTTP requests with an RSA key and writes the result into the Authorization header. Sign
 * first adds the body headers when the predicate asks for them, then builds the signing string
 * from the listed headers, and only then fetches the key and key identifier from the provider. The
 * factory functions all end in the same signer class and differ in the lists and predicate they
 * supply. Headers to be signed, such as date, must be on the request before Sign runs, and signed
 * values must not change afterwards.
 */
#include "sdk/common/signer.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "crypto/sign.h"

namespace common {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The blank also separates the two lists, since out is no longer empty when b starts. A null b
// means that no body headers were signed.
std::string JoinBlank(const std::vector<std::string>& a, const std::vector<std::string>* b) {
  std::string out;
  auto add = [&](const std::vector<std::string>& v) {
    for (const auto& s : v) {
      if (!out.empty()) out += ' ';
      out += s;
    }
  };
  add(a);
  if (b != nullptr) add(*b);
  return out;
}

}  // namespace

bool DefaultBodyHashPredicate(const net::Request& request) {
  return request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
}

const std::vector<std::string>& DefaultGenericHeaders() {
  static const std::vector<std::string> v{"date", "(request-target)", "host"};
  return v;
}
// Sign fills in the length and digest itself, but content-type must come from the caller; if
// absent, it is signed with an empty value.
const std::vector<std::string>& DefaultBodyHeaders() {
  static const std::vector<std::string> v{"content-length", "content-type", "x-content-sha256"};
  return v;
}
const std::vector<std::string>& OboGenericHeaders() {
  static const std::vector<std::string> v{"date", "(request-target)", "host", "hux-obo-token"};
  return v;
}
const std::vector<std::string>& AuthClientGenericHeaders() {
  static const std::vector<std::string> v{"date", "(request-target)"};
  return v;
}

// The parameter type is written common::KeyProvider because the member of the same name hides the
// class in this scope. The provider must not be null, as Sign calls through it. An empty predicate
// is replaced by the default, since calling an empty std::function throws.
veltraRequestSigner::veltraRequestSigner(std::shared_ptr<common::KeyProvider> provider,
                                         std::vector<std::string> generic_headers,
                                         std::vector<std::string> body_headers,
                                         SignerBodyHashPredicate should_hash_body)
    : KeyProvider(std::move(provider)),
      GenericHeaders(std::move(generic_headers)),
      BodyHeaders(std::move(body_headers)),
      ShouldHashBody(should_hash_body ? std::move(should_hash_body) : SignerBodyHashPredicate(DefaultBodyHashPredicate)) {}

// An empty body is hashed too and gets a Content-Length of 0.
base::Result<std::string> GetBodyHash(net::Request& request) {
  // The body lives in memory: it is read once here and sent unchanged afterwards.
  request.headers.Set("Content-Length", std::to_string(request.body.size()));
  return crypto::kvfips_Base64Encode(crypto::kvfips_Sha256(request.body));
}

// The order of the list is the order of the lines, and there is no newline at the end. A GET of
// /v1/items gives the line "(request-target): get /v1/items". Verification depends on these exact
// bytes, so changes to case, spacing or order break signatures.
std::string SigningString(const net::Request& request, const std::vector<std::string>& headers) {
  std::string out;
  out.reserve(256);
  bool first = true;
  for (const auto& h : headers) {
    const std::string name = Lower(h);
    std::string value;
    // The host and the request target come from the request's own fields, not from its header map.
    if (name == "host") {
      value = request.host;
    } else if (name == "(request-target)") {
      value = fmt::format("{} {}", Lower(request.method), request.target.empty() ? "/" : request.target);
    } else {
      // A listed header that is missing still gets its line, with an empty value.
      value = request.headers.Get(name).value_or("");
    }
    if (!first) out += '\n';
    first = false;
    out += name;
    out += ": ";
    out += value;
  }
  return out;
}

base::Status veltraRequestSigner::Sign(net::Request& request) const {
  // Asked once and reused, so the digest, the signed lines and the advertised header names agree.
  const bool hash_body = ShouldHashBody(request);
  if (hash_body) {
    auto hash = GetBodyHash(request);
    if (!hash) return base::Fail(hash.error());
    // Must be set before SigningString runs, because the digest is one of the default body headers
    // read there.
    request.headers.Set("X-Content-SHA256", *hash);
  }

  // Generic headers come first, then body headers; JoinBlank below must list them in the same
  // order, or the receiver would rebuild a different text.
  std::vector<std::string> names = GenericHeaders;
  if (hash_body) names.insert(names.end(), BodyHeaders.begin(), BodyHeaders.end());
  const std::string signing_string = SigningString(request, names);

  // From here a failure leaves any body headers already added on the request, but sets no
  // Authorization header.
  auto key = KeyProvider->PrivateRSAKey();
  if (!key) return base::Fail(key.error());
  if (*key == nullptr) return base::Fail("can not compute signature while signing the request no private key: ");
  auto sig = crypto::kvfips_RsaSignSha256(**key, signing_string);
  if (!sig) return base::Fail(fmt::format("can not compute signature while signing the request {}: ", sig.error().message()));

  // Fetched after the key because the provider may refresh its credentials on either call.
  auto key_id = KeyProvider->KeyID();
  if (!key_id) return base::Fail(key_id.error());

  request.headers.Set(
      "Authorization",
      fmt::format("Signature version=\"{}\",headers=\"{}\",keyId=\"{}\",algorithm=\"rsa-sha256\",signature=\"{}\"", "1",
                  JoinBlank(GenericHeaders, hash_body ? &BodyHeaders : nullptr), *key_id,
                  crypto::kvfips_Base64Encode(*sig)));
  return {};
}

std::shared_ptr<HTTPRequestSigner> RequestSignerWithBodyHashingPredicate(std::shared_ptr<KeyProvider> provider,
                                                                         std::vector<std::string> generic_headers,
                                                                         std::vector<std::string> body_headers,
                                                                         SignerBodyHashPredicate should_hash_body) {
  return std::make_shared<veltraRequestSigner>(std::move(provider), std::move(generic_headers),
                                               std::move(body_headers), std::move(should_hash_body));
}

std::shared_ptr<HTTPRequestSigner> RequestSigner(std::shared_ptr<KeyProvider> provider,
                                                 std::vector<std::string> generic_headers,
                                                 std::vector<std::string> body_headers) {
  return RequestSignerWithBodyHashingPredicate(std::move(provider), std::move(generic_headers),
                                               std::move(body_headers), DefaultBodyHashPredicate);
}

std::shared_ptr<HTTPRequestSigner> DefaultRequestSigner(std::shared_ptr<KeyProvider> provider) {
  return RequestSigner(std::move(provider), DefaultGenericHeaders(), DefaultBodyHeaders());
}

}  // namespace common
