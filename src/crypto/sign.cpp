/*
 * Computes digests, converts base64, draws random bytes, signs and verifies with RSA, and reads
 * and writes RSA keys as PEM or DER. Private keys enter through the PEM parser as an RsaKey, which
 * the signing and encoding functions borrow through KeyAccess without taking ownership.
 * Verification works from a public key in PEM instead, in the form that the public key writer here
 * produces. Failures take the library's reason or a fixed text and leave the error queue empty for
 * the next call. Passwords copied for the library are wiped as soon as it has used them.
 */
#include "crypto/sign.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "crypto/key_internal.h"

namespace crypto {
namespace {

// These deleters let early returns release library objects. The unnamed namespace keeps this
// BioFree apart from the one in identity.cpp.
struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// The reason of the library's last queued error ("bad decrypt"), clearing the queue.
std::string kvfips_ReasonText(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string text;
  // Some codes have no reason text, and the library then gives null, so the fallback covers that
  // case as well as an empty queue.
  if (code != 0 && ERR_reason_error_string(code) != nullptr) {
    text = ERR_reason_error_string(code);
  } else {
    text = fallback;
  }
  ERR_clear_error();
  return text;
}

// Gives the raw digest bytes, not hex: 20 for SHA-1, 32 for SHA-256. A failure gives an empty
// string, which callers have to tell apart by its length.
std::string kvfips_Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string kvfips_MemText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

struct OsslFree {
  void operator()(char* p) const { OPENSSL_free(p); }
};

// Zeroes and frees a buffer that held key material.
struct SecretBuffer {
  unsigned char* data = nullptr;
  long len = 0;
  ~SecretBuffer() {
    if (data != nullptr) OPENSSL_clear_free(data, static_cast<size_t>(len));
  }
};

// OpenSSL calls this for the password, with u pointing to a std::string. The result is the length
// and no terminator is written; a password longer than size is cut to it.
int kvfips_PasswordCallback(char* buf, int size, int /*rwflag*/, void* u) {
  const auto* pw = static_cast<const std::string*>(u);
  const int n = static_cast<int>(std::min<size_t>(pw->size(), static_cast<size_t>(size)));
  std::memcpy(buf, pw->data(), static_cast<size_t>(n));
  return n;
}

}  // namespace

std::string kvfips_Sha1(std::string_view data) { return kvfips_Digest(EVP_sha1(), data); }
std::string kvfips_Sha256(std::string_view data) { return kvfips_Digest(EVP_sha256(), data); }

std::string kvfips_Base64Encode(std::string_view data) {
  // Every started group of 3 bytes becomes 4 characters: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing zero byte, which falls on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

base::Result<std::string> kvfips_Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return base::Fail("illegal base64 data");
  // EVP_DecodeBlock skips white space around the text, so the strict check of the alphabet has to
  // happen here. The cast keeps negative char values out of std::isalnum.
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) {
      return base::Fail("illegal base64 data");
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) {
    ERR_clear_error();
    return base::Fail("illegal base64 data");
  }
  // EVP_DecodeBlock counts padding as zero bytes; "=" may only end the text.
  size_t pad = 0;
  // For "TQ==" the library reports 3 bytes; pad is 2, so one byte, "M", remains.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  // A "=" before the padding is refused, as in "TQ==TQ==", where the first six characters still
  // contain one. This also rejects "====".
  if (text.substr(0, text.size() - pad).find('=') != std::string_view::npos) return base::Fail("illegal base64 data");
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

base::Result<std::string> kvfips_RandomBytes(std::size_t n) {
  // The provider must be chosen before the first draw, so that the bytes come from the random
  // source of that provider.
  kvfips_InitProviders();
  std::string out(n, '\0');
  // A request for zero bytes succeeds with an empty string and does not reach the library.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return base::Fail(base::Errorf("random source failed: {}", kvfips_ReasonText("unknown error")));
  }
  return out;
}

base::Result<std::string> kvfips_RsaSignSha256Digest(const RsaKey& key, std::string_view digest) {
  EVP_PKEY* pkey = KeyAccess::Get(key);
  if (pkey == nullptr) return base::Fail("no key");
  // The digest is signed as given, without hashing it again, so its length is the only thing that
  // can be checked.
  if (digest.size() != 32) return base::Fail("digest is not a SHA-256 digest");
  CtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1) {
    return base::Fail(kvfips_ReasonText("signing failed"));
  }
  std::string sig(len, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                    reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1) {
    return base::Fail(kvfips_ReasonText("signing failed"));
  }
  // The second call sets len to the length really written, which may be below the size asked for.
  sig.resize(len);
  return sig;
}

base::Result<std::string> kvfips_RsaSignSha256(const RsaKey& key, std::string_view message) {
  // If hashing fails, the empty digest is caught by the length check in kvfips_RsaSignSha256Digest
  // and nothing is signed.
  return kvfips_RsaSignSha256Digest(key, kvfips_Sha256(message));
}

base::Result<bool> kvfips_RsaVerifySha256(std::string_view public_key_pem, std::string_view message,
                                          std::string_view signature) {
  BioPtr bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  // The first attempt reads the general form, "PUBLIC KEY". If that fails, the decoder below tries
  // the PKCS #1 form, "RSA PUBLIC KEY".
  PkeyPtr pkey(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!pkey) {
    ERR_clear_error();
    // The first attempt has consumed its BIO, so the second needs a fresh one over the same text.
    // raw stays null if the decoder finds no key, and the check after this block reports it.
    BioPtr again(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
    OSSL_DECODER_CTX* dctx = nullptr;
    EVP_PKEY* raw = nullptr;
    dctx = OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
    if (dctx != nullptr && again) OSSL_DECODER_from_bio(dctx, again.get());
    OSSL_DECODER_CTX_free(dctx);
    pkey.reset(raw);
  }
  if (!pkey) return base::Fail(base::Errorf("bad public key: {}", kvfips_ReasonText("no PEM public key")));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to md and must not be freed separately. Setting the RSA padding fails for a key
  // of another type, which is then reported as a bad public key.
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, pkey.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return base::Fail(base::Errorf("bad public key: {}", kvfips_ReasonText("cannot verify")));
  }
  // Only 1 means a match. A mismatch and a malformed signature both give false rather than an
  // error, so an error from this function means the key could not be used. The failed check may
  // queue library errors, hence the clearing.
  const int rc = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size());
  ERR_clear_error();
  return rc == 1;
}

base::Result<std::string> kvfips_RsaPublicKeyDer(const RsaKey& key) {
  EVP_PKEY* pkey = KeyAccess::Get(key);
  if (pkey == nullptr) return base::Fail("no key");
  unsigned char* der = nullptr;
  // With a null der the library allocates the output itself, so it is copied and then freed here.
  // The encoding names the algorithm along with the key.
  const int n = i2d_PUBKEY(pkey, &der);
  if (n <= 0) return base::Fail(base::Errorf("encoding public key: {}", kvfips_ReasonText("unknown error")));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

base::Result<std::string> kvfips_RsaPublicKeyPem(const RsaKey& key) {
  EVP_PKEY* pkey = KeyAccess::Get(key);
  if (pkey == nullptr) return base::Fail("no key");
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Writes the "PUBLIC KEY" form, which kvfips_RsaVerifySha256 reads at its first attempt.
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), pkey) != 1) {
    return base::Fail(base::Errorf("encoding public key: {}", kvfips_ReasonText("unknown error")));
  }
  return kvfips_MemText(bio.get());
}

int kvfips_RsaKeyBits(const RsaKey& key) {
  EVP_PKEY* pkey = KeyAccess::Get(key);
  // 0 stands for an empty RsaKey, so a minimum-size check by the caller also refuses a missing
  // key.
  return pkey == nullptr ? 0 : EVP_PKEY_get_bits(pkey);
}

// Takes the first PEM block, decrypts it if its header says so, and then tries two DER layouts.
// The label after BEGIN is not consulted; the content decides. A password given for an unencrypted
// key is ignored.
base::Result<RsaKey> kvfips_ParseRsaPrivateKeyPem(std::string_view pem, const std::optional<std::string>& password) {
  kvfips_InitProviders();
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  SecretBuffer data;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data.data, &data.len) != 1) {
    ERR_clear_error();
    return base::Fail("PEM data was not found in buffer");
  }
  std::unique_ptr<char, OsslFree> name_owner(name);
  std::unique_ptr<char, OsslFree> header_owner(header);

  // DEK-Info marks the traditional PEM encryption, the form kvfips_RsaPrivateKeyEncryptedPem
  // writes. An encrypted PKCS #8 block has no such header, so it goes on undecrypted and fails to
  // parse below.
  if (header != nullptr && std::strstr(header, "DEK-Info") != nullptr) {
    if (!password.has_value()) return base::Fail("private key password is required for encrypted private keys");
    EVP_CIPHER_INFO cipher;
    if (PEM_get_EVP_CIPHER_INFO(header, &cipher) != 1) {
      return base::Fail(base::Errorf("failed to decrypt private key: {}", kvfips_ReasonText("unknown encryption")));
    }
    std::string pw = *password;
    // Decrypts in place and sets data.len to the plaintext length. A wrong password mostly shows
    // as bad padding; if the padding happens to fit, the parsing below rejects the result.
    const int ok = PEM_do_header(&cipher, data.data, &data.len, kvfips_PasswordCallback, &pw);
    // Wiped before the result is looked at, so that both outcomes are covered. The caller's
    // password is const and stays as it is.
    OPENSSL_cleanse(pw.data(), pw.size());
    if (ok != 1) {
      return base::Fail(base::Errorf("failed to decrypt private key: {}", kvfips_ReasonText("decryption password incorrect")));
    }
  }

  // PKCS #1 first, then PKCS #8.
  {
    EVP_PKEY* raw = nullptr;
    OSSL_DECODER_CTX* dctx =
        OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr);
    // The decoder advances p and reduces len, so it works on copies: data still has to free the
    // original pointer, and the second attempt has to start from the beginning.
    const unsigned char* p = data.data;
    size_t len = static_cast<size_t>(data.len);
    const bool ok = dctx != nullptr && OSSL_DECODER_from_data(dctx, &p, &len) == 1 && raw != nullptr;
    OSSL_DECODER_CTX_free(dctx);
    // The returned RsaKey now owns raw. On failure raw is freed and the queue cleared, so that the
    // first attempt leaves no trace in the second.
    if (ok) return KeyAccess::Adopt(raw);
    EVP_PKEY_free(raw);
    ERR_clear_error();
  }
  const unsigned char* p = data.data;
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, data.len);
  if (p8 == nullptr) {
    ERR_clear_error();
    return base::Fail("failed to parse private key");
  }
  // The key is built as a separate object, so p8 can be freed whether or not this succeeds.
  EVP_PKEY* pkey = EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (pkey == nullptr) {
    ERR_clear_error();
    return base::Fail("failed to parse private key");
  }
  // PKCS #8 can wrap other kinds of key, such as elliptic curve keys, which parse up to this point
  // and would break the RSA functions above.
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
    EVP_PKEY_free(pkey);
    return base::Fail("unsupportesd private key type in PKCS8 wrapping");
  }
  return KeyAccess::Adopt(pkey);
}

void kvfips_Cleanse(std::string& text) {
  // The wipe has to come before clear(), which only resets the length and leaves the characters in
  // memory. OPENSSL_cleanse is not optimised away as a plain memset could be.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

base::Result<std::string> kvfips_RsaPrivateKeyEncryptedPem(const RsaKey& key, std::string_view password) {
  EVP_PKEY* pkey = KeyAccess::Get(key);
  if (pkey == nullptr) return base::Fail("no key");
  BioPtr bio(BIO_new(BIO_s_mem()));
  std::string pw(password);
  // The output carries a DEK-Info header with the cipher and its initialization vector, so
  // kvfips_ParseRsaPrivateKeyPem can read it back with the same password.
  const int ok = bio ? PEM_write_bio_PrivateKey_traditional(bio.get(), pkey, EVP_aes_128_cbc(),
                                                            reinterpret_cast<unsigned char*>(pw.data()),
                                                            static_cast<int>(pw.size()), nullptr, nullptr)
                     : 0;
  OPENSSL_cleanse(pw.data(), pw.size());
  if (ok != 1) return base::Fail(base::Errorf("encoding private key: {}", kvfips_ReasonText("unknown error")));
  return kvfips_MemText(bio.get());
}

base::Result<std::string> kvfips_RsaPrivateKeyPkcs8Pem(const RsaKey& key) {
  EVP_PKEY* pkey = KeyAccess::Get(key);
  if (pkey == nullptr) return base::Fail("no key");
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher leaves the key unencrypted, so the text is a secret. The parser above reads
  // this form at its second attempt.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail(base::Errorf("encoding private key: {}", kvfips_ReasonText("unknown error")));
  }
  return kvfips_MemText(bio.get());
}

}  // namespace crypto
