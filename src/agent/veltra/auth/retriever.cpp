/*
 * Downloads a certificate, and a private key where a location for one is given, generates session
 * key pairs and formats certificate fingerprints. The certificate retriever's Refresh fetches
 * through httpGet, parses into local variables and stores the results at the end, while its
 * accessors copy the stored values under the same mutex. The session key supplier also builds
 * first and stores last, but takes no lock.
 */
#include "agent/veltra/auth/retriever.h"

#include "agent/veltra/auth/internal.h"
#include "sdk/common/log.h"
#include "base/outside.h"
#include "base/settings.h"
#include "crypto/sign.h"

namespace auth {

namespace {

// "404 Not Found" from "HTTP/1.1 404 Not Found".
std::string statusText(const net::Response& response) {
  // An answer without a status line gives the bare number, such as "404"; a line that does not
  // start with "HTTP/" is returned unchanged.
  std::string_view line = response.status_line;
  size_t blank = line.find(' ');
  if (line.starts_with("HTTP/") && blank != std::string_view::npos) return std::string(line.substr(blank + 1));
  return line.empty() ? std::to_string(response.status) : std::string(line);
}

// What an error may say of a refused answer's body: nothing of the identity locations (a key
// location may answer with key material), elsewhere a short escaped prefix.
std::string quotableBody(std::string_view url, std::string_view body) {
  // The decision rests on the URL alone, so whatever such a location answers is withheld, and only
  // the size reaches the error text.
  if (url.find("/identity/") != std::string_view::npos) return fmt::format("<{} bytes not shown>", body.size());
  return base::OutsideText(body, kQuotedBodyBytes);
}

}  // namespace

base::Result<std::string> httpGet(net::HTTPRequestDispatcher& dispatcher, const std::string& url) {
  auto request = net::NewRequest("GET", url);
  if (!request) return base::Fail(request.error());
  request->headers.Set("Authorization", "Bearer " + base::GetSettings().metadata_bearer_value);
  auto response = dispatcher.Do(*request);
  if (!response) return base::Fail(base::Error(response.error()).WithCode(0));
  // The level is tested first so that the dump is built only when debug logging is on.
  if (common::LevelAtLeast(common::debugLogging)) common::Debugf("Dump Response {}", net::DumpResponse(*response, false));
  if (response->status == 200) return std::move(response->body);
  return base::Fail(base::Errorf("HTTP Get failed: URL: {}, Status: {}, Message: {}", url,
                                 base::OutsideText(statusText(*response), kQuotedBodyBytes),
                                 quotableBody(url, response->body))
                        .WithCode(response->status));
}

urlBasedX509CertificateRetriever::urlBasedX509CertificateRetriever(std::string certURL, std::string privateKeyURL,
                                                                   std::string passphrase, Dispatcher dispatcher)
    : certURL_(std::move(certURL)),
      privateKeyURL_(std::move(privateKeyURL)),
      passphrase_(std::move(passphrase)),
      dispatcher_(std::move(dispatcher)) {}

std::optional<crypto::Certificate> urlBasedX509CertificateRetriever::Certificate() const {
  std::lock_guard lk(mux_);
  return certificate_;
}
std::string urlBasedX509CertificateRetriever::CertificatePemRaw() const {
  std::lock_guard lk(mux_);
  return certificatePemRaw_;
}
// The caller shares ownership of the key, so a key handed out earlier stays alive after a refresh
// has replaced it here.
std::shared_ptr<const crypto::RsaKey> urlBasedX509CertificateRetriever::PrivateKey() const {
  std::lock_guard lk(mux_);
  return privateKey_;
}

base::Status urlBasedX509CertificateRetriever::Refresh() {
  common::Debugf("Refreshing certificate");
  // The accessors take this same mutex, so they wait until both downloads have ended.
  std::lock_guard lk(mux_);

  auto certPem = httpGet(*dispatcher_, certURL_);
  if (!certPem) {
    return base::Fail(base::Wrap("failed to renew certificate",
                                 base::Wrap(fmt::format("failed to get certificate from {}", certURL_), certPem.error())));
  }
  // Only the first PEM block is parsed, though the raw text stored below keeps the whole download,
  // including blocks after it.
  auto block = crypto::kvfips_FirstPemBlock(*certPem);
  if (!block) {
    return base::Fail(base::Wrap("failed to renew certificate",
                                 base::Error("failed to parse the new certificate, not valid pem data")));
  }
  auto certificate = crypto::kvfips_ParseCertificateDer(block->bytes);
  if (!certificate) {
    return base::Fail(base::Wrap("failed to renew certificate",
                                 base::Wrap("failed to parse the new certificate", certificate.error())));
  }

  // Stays null when there is no key location, and the store at the end then leaves PrivateKey()
  // null too.
  std::shared_ptr<const crypto::RsaKey> key;
  if (!privateKeyURL_.empty()) {
    auto got = httpGet(*dispatcher_, privateKeyURL_);
    if (!got) {
      return base::Fail(base::Wrap("failed to renew private key",
                                   base::Wrap(fmt::format("failed to get private key from {}", privateKeyURL_), got.error())));
    }
    // Only the parsed key is kept: the text is cleared before it is freed.
    auto parsed = PrivateKeyFromBytes(*got, passphrase_);
    // Clearing comes before the check of the result, so the text is also wiped when parsing
    // failed.
    crypto::kvfips_Cleanse(*got);
    if (!parsed) {
      return base::Fail(base::Wrap("failed to renew private key", base::Wrap("failed to parse the new private key", parsed.error())));
    }
    key = std::make_shared<const crypto::RsaKey>(std::move(*parsed));
  }

  // No failure can return from here on, so an earlier error leaves the previous certificate, PEM
  // text and key in place together.
  certificatePemRaw_ = std::move(*certPem);
  certificate_ = std::move(*certificate);
  privateKey_ = std::move(key);
  return {};
}

base::Status inMemorySessionKeySupplier::Refresh() {
  common::Debugf("Refreshing session key");
  auto key = crypto::kvfips_GenerateRsaKey(keySize_);
  if (!key) return base::Fail(base::Wrap("failed to generate a new keypair", key.error()));
  // The PEM is made while the new key is still local: if this fails, neither member has changed
  // and the old pair still matches.
  auto pem = crypto::kvfips_RsaPublicKeyPem(*key);
  if (!pem) return base::Fail(base::Wrap("failed to marshal the public part of the new keypair", pem.error()));
  privateKey_ = std::make_shared<const crypto::RsaKey>(std::move(*key));
  publicKeyPemRaw_ = std::move(*pem);
  return {};
}

// The bytes 0x0a 0xff give "0a:ff". An empty digest gives an empty string.
std::string colonSeparatedString(std::string_view digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 3);
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i > 0) out.push_back(':');
    // Without the cast, a byte of 0x80 or above could be negative where char is signed, and the
    // shift would index before the start of kHex.
    auto b = static_cast<unsigned char>(digest[i]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::string fingerprint(const crypto::Certificate& certificate) {
  return colonSeparatedString(crypto::kvfips_Sha1(crypto::kvfips_CertificateDer(certificate)));
}

base::Result<crypto::RsaKey> PrivateKeyFromBytes(std::string_view pem, const std::optional<std::string>& passphrase) {
  return crypto::kvfips_ParseRsaPrivateKeyPem(pem, passphrase);
}

}  // namespace auth
