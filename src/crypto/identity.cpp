/*
 * Decodes PEM text and DER certificates and reads the text values of a certificate's subject. The
 * bytes of a decoded PEM block can go to the DER parser, whose Certificate then serves the two
 * readers at the end. A Certificate shares one immutable Impl among its copies, and only
 * CertificateAccess reaches into it. An empty Certificate is accepted by both readers and gives an
 * empty result.
 */
#include "crypto/identity.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace crypto {

namespace {

// The library's last queued error as text, clearing the queue.
std::string kvfips_IdentityErrorText(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string text(fallback);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

base::Error kvfips_IdentityFail(std::string_view what) {
  return base::Errorf("{}: {}", what, kvfips_IdentityErrorText("unknown error"));
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};

}  // namespace

std::optional<PemBlock> kvfips_FirstPemBlock(std::string_view text) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // The block is decoded from base64 but not decrypted. The header is thrown away below, so for an
  // encrypted block the caller gets ciphertext without a sign of it.
  if (PEM_read_bio_ex(bio.get(), &name, &header, &data, &len, PEM_FLAG_EAY_COMPATIBLE) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock block;
  block.type = name;
  block.bytes.assign(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

// Owns the X509 object and frees it with the last Certificate that shares it. der keeps the input
// bytes, so a fingerprint needs no re-encoding.
struct Certificate::Impl {
  X509* x509 = nullptr;
  std::string der;
  ~Impl() { X509_free(x509); }
};

struct CertificateAccess {
  static const Certificate::Impl* Get(const Certificate& c) { return c.impl_.get(); }
  // Takes ownership of `x509`.
  static Certificate Adopt(X509* x509, std::string_view der) {
    auto impl = std::make_shared<Certificate::Impl>();
    impl->x509 = x509;
    impl->der.assign(der);
    Certificate c;
    c.impl_ = std::move(impl);
    return c;
  }
};

// Declaring the copy operations leaves the class without moves: std::move on a Certificate copies
// the pointer, and the source stays valid.
Certificate::Certificate() = default;
Certificate::~Certificate() = default;
Certificate::Certificate(const Certificate&) = default;
Certificate& Certificate::operator=(const Certificate&) = default;

base::Result<Certificate> kvfips_ParseCertificateDer(std::string_view der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return base::Fail(kvfips_IdentityFail("malformed certificate"));
  // d2i_X509 moves p past what it consumed. For an 800-byte certificate in an 802-byte input p
  // stops at 800, short of the end, and the input is rejected.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    return base::Fail("trailing data after the certificate");
  }
  return CertificateAccess::Adopt(x, der);
}

std::string kvfips_CertificateDer(const Certificate& cert) {
  // auto is needed here: Impl is private to Certificate and cannot be named in this function.
  const auto* impl = CertificateAccess::Get(cert);
  return impl == nullptr ? std::string() : impl->der;
}

std::vector<std::string> kvfips_SubjectTextValues(const Certificate& cert) {
  std::vector<std::string> out;
  const auto* impl = CertificateAccess::Get(cert);
  if (impl == nullptr) return out;
  const X509_NAME* name = X509_get_subject_name(impl->x509);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    // break only leaves the switch and goes on to the conversion, while continue skips to the next
    // attribute.
    switch (ASN1_STRING_type(value)) {
      case V_ASN1_UTF8STRING:
      case V_ASN1_PRINTABLESTRING:
      case V_ASN1_IA5STRING:
      case V_ASN1_T61STRING:
      case V_ASN1_NUMERICSTRING:
      case V_ASN1_BMPSTRING:
        break;
      default:
        continue;
    }
    unsigned char* utf8 = nullptr;
    // The library allocates utf8, which is freed after the copy. Conversion can fail on bad
    // content, such as a BMP string of three bytes, where each character takes two; that attribute
    // is skipped.
    int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) {
      ERR_clear_error();
      continue;
    }
    out.emplace_back(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  return out;
}

}  // namespace crypto
