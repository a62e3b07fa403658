/*
 * Chooses the OpenSSL provider for the process, makes RSA keys, writes keys and bare certificates
 * as PEM, and tries one client hello against an in-memory TLS server. A generated key can go to
 * both PEM writers, and their two texts are in the form that the handshake trial loads. The
 * provider choice is process-wide state, and key generation and the trial both settle it before
 * they touch the library. Failures pass through a pair of helpers that put the library's error
 * text into the result and empty the error queue.
 */
#include "crypto/crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "base/log.h"
#include "crypto/key_internal.h"

namespace crypto {

// Defined here, where key_internal.h has completed Impl, because std::unique_ptr needs the full
// type to destroy it. A moved-from key holds no Impl, so valid() turns false and the PEM writers
// below answer "no key".
RsaKey::RsaKey() = default;
RsaKey::~RsaKey() = default;
RsaKey::RsaKey(RsaKey&&) noexcept = default;
RsaKey& RsaKey::operator=(RsaKey&&) noexcept = default;

namespace {

// The library's last queued error as text ("error:0A0000C1:SSL routines::no shared cipher"),
// clearing the queue.
std::string kvfips_TakeErrorText(std::string_view fallback) {
  // Peeking picks the newest error. The clearing below drops the older ones too, so that a later
  // failure cannot report them as its own.
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  } else {
    text = fallback;
  }
  ERR_clear_error();
  return text;
}

base::Error kvfips_Fail(std::string_view what) { return base::Errorf("{}: {}", what, kvfips_TakeErrorText("unknown error")); }

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

std::string kvfips_BioText(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own memory, so the text has to be copied before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

const ProviderState& kvfips_InitProviders() {
  static ProviderState state;
  static std::once_flag once;
  std::call_once(once, [] {
    // try_load with fallbacks kept: a failed attempt must not switch off the default provider.
    OSSL_PROVIDER* fips = OSSL_PROVIDER_try_load(nullptr, "fips", 1);
    // The base provider brings the encoders and decoders for key files, which the FIPS provider
    // lacks. The property switch comes last, when both are loaded; if one of the three steps
    // fails, fips stays false.
    if (fips != nullptr && OSSL_PROVIDER_try_load(nullptr, "base", 1) != nullptr &&
        EVP_default_properties_enable_fips(nullptr, 1) == 1) {
      state.fips = true;
      state.description = "FIPS provider loaded, default property query is fips=yes";
    } else {
      ERR_clear_error();
      state.fips = false;
      state.description = "FIPS provider not available, cryptography uses the default provider";
    }
    base::Logf("{}", state.description);
  });
  return state;
}

base::Result<RsaKey> kvfips_GenerateRsaKey(int bits) {
  kvfips_InitProviders();
  // The null property query leaves the default one in force, so with "fips=yes" set the key comes
  // from the FIPS provider.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (ctx == nullptr) return base::Fail(kvfips_Fail("RSA key generation"));
  EVP_PKEY* pkey = nullptr;
  const bool ok = EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
                  EVP_PKEY_CTX_set_rsa_keygen_primes(ctx, 2) == 1 && EVP_PKEY_generate(ctx, &pkey) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    // pkey is still null when a step before the generation failed; EVP_PKEY_free accepts that.
    EVP_PKEY_free(pkey);
    return base::Fail(kvfips_Fail("RSA key generation"));
  }
  return KeyAccess::Adopt(pkey);
}

base::Result<std::string> kvfips_RsaPrivateKeyPkcs1Pem(const RsaKey& key) {
  EVP_PKEY* pkey = KeyAccess::Get(key);
  if (pkey == nullptr) return base::Fail("no key");
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher means the key is written unencrypted.
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail(kvfips_Fail("encoding private key"));
  }
  return kvfips_BioText(bio.get());
}

base::Result<std::string> kvfips_SelfSignedTestCertificatePem(const RsaKey& key) {
  EVP_PKEY* pkey = KeyAccess::Get(key);
  if (pkey == nullptr) return base::Fail("no key");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // The zero time, as an empty certificate template encodes its validity.
  constexpr const char* kZeroTime = "00010101000000Z";
  // The signature covers the fields set before it, so signing comes last. X509_sign gives the
  // signature's length, not 1, hence the different comparison.
  const bool ok = cert && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
                  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
                  ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), kZeroTime) == 1 &&
                  ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), kZeroTime) == 1 &&
                  X509_set_pubkey(cert.get(), pkey) == 1 && X509_sign(cert.get(), pkey, EVP_sha256()) > 0;
  if (!ok) return base::Fail(kvfips_Fail("creating certificate"));
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return base::Fail(kvfips_Fail("encoding certificate"));
  return kvfips_BioText(bio.get());
}

base::Result<HelloVerdict> kvfips_ServeClientHello(std::string_view cert_pem, std::string_view key_pem,
                                                   std::string_view client_hello) {
  kvfips_InitProviders();
  // SSL_get_error also looks at the thread's error queue, so an old entry left there could make a
  // waiting handshake look failed.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new_ex(nullptr, nullptr, TLS_server_method()),
                                                        SSL_CTX_free);
  if (!ctx) return base::Fail(kvfips_Fail("creating TLS context"));

  BioPtr cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  if (!cert || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1) {
    return base::Fail(kvfips_Fail("loading certificate"));
  }
  BioPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  // The certificate is set first so that this call can compare the two: a key that does not belong
  // to the certificate is refused here.
  if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    return base::Fail(kvfips_Fail("loading private key"));
  }

  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl) return base::Fail(kvfips_Fail("creating TLS session"));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) {
    // No session owns the buffers yet, so both are freed by hand; BIO_free accepts null.
    BIO_free(in);
    BIO_free(out);
    return base::Fail(kvfips_Fail("creating TLS buffers"));
  }
  SSL_set_bio(ssl.get(), in, out);  // the session owns both now
  SSL_set_accept_state(ssl.get());
  // The whole hello has to be in the buffer before the handshake starts, since an empty memory BIO
  // only tells the session to retry later.
  if (BIO_write(in, client_hello.data(), static_cast<int>(client_hello.size())) != static_cast<int>(client_hello.size())) {
    return base::Fail(kvfips_Fail("buffering client hello"));
  }

  HelloVerdict verdict;
  const int rc = SSL_do_handshake(ssl.get());
  const int err = SSL_get_error(ssl.get(), rc);
  // Waiting for input is not enough: a hello that was cut short also ends in SSL_ERROR_WANT_READ,
  // but with nothing written to out. Pending output is not enough either, because a refusal can
  // write an alert.
  if (rc == 1 || (err == SSL_ERROR_WANT_READ && BIO_ctrl_pending(out) > 0)) {
    // The server answered and now waits for the client's next flight: the hello was served.
    verdict.served = true;
    const SSL_CIPHER* c = SSL_get_pending_cipher(ssl.get());
    if (c == nullptr) c = SSL_get_current_cipher(ssl.get());
    if (c != nullptr) verdict.cipher = SSL_CIPHER_standard_name(c);
    ERR_clear_error();
    return verdict;
  }
  // Read before kvfips_TakeErrorText empties the queue. With an empty queue the code is 0, which
  // is not an SSL library error, so no_shared_cipher stays false and error carries the fallback
  // text.
  const unsigned long code = ERR_peek_last_error();
  verdict.no_shared_cipher = ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_NO_SHARED_CIPHER;
  verdict.error = kvfips_TakeErrorText(fmt::format("TLS handshake stopped (SSL_get_error {})", err));
  return verdict;
}

}  // namespace crypto
