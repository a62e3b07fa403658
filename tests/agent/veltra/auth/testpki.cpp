/*
 * Builds keys and certificates in memory with OpenSSL, and gives tests their own signature checks,
 * digests, base64 and JWT text. MakeCert turns a CertSpec into PEM and DER strings, and TestPki
 * uses it to chain a root, an intermediate and a leaf, plus a server certificate. An issuer is
 * passed as finished strings and parsed again for signing, so it has to be made before the
 * certificates below it. The two public verify functions turn base64 DER into a key and share one
 * check.
 */
#include "testpki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace authtest {

namespace {

// Throws, so a failed step stops the setup. If that happens while TestPki() fills its static, the
// static stays uninitialised and the next call tries again.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory owned by the BIO, so the text is copied before the caller
  // frees it.
  return std::string(data, static_cast<size_t>(n));
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // There is no configuration database behind this context, so the value must be written out in
  // full and can't refer to a section.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the local extension still has to be freed here.
  X509_EXTENSION_free(ext);
}

// The caller owns the returned key and must free it. The BIO reads straight from the string, which
// is enough because it is freed before the function returns.
EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  Check(key != nullptr, "read key");
  return key;
}

X509* ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  Check(x != nullptr, "read cert");
  return x;
}

// A malformed signature decodes to an empty string and fails verification, so bad base64 gives
// false and not an exception.
bool VerifyWithKey(EVP_PKEY* key, const std::string& message, const std::string& signatureB64) {
  std::string sig = Base64Decode(signatureB64);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

CertAndKey MakeCert(const CertSpec& desc) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  Check(key != nullptr, "key");
  X509* cert = X509_new();
  // Version numbers in X.509 start at zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  // Shared by all calls so that serial numbers don't repeat. If TestPki() makes the first calls,
  // the root gets 1, the intermediate 2, the leaf 3 and the server 4.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Starting an hour in the past keeps the certificate valid when clocks differ slightly; it ends
  // twenty 365-day years ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365 * 20);
  X509_NAME* name = X509_get_subject_name(cert);
  for (const auto& [field, value] : desc.subject) {
    // The -1 position appends and the 0 starts a new name component, so the subject keeps the
    // order of the spec and repeated OU fields remain separate attributes.
    Check(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) == 1,
          "subject");
  }
  X509_set_pubkey(cert, key);
  // A self-signed certificate uses itself and its own key as issuer. These pointers are then
  // aliases, which is why the cleanup below frees them just when an issuer was parsed; otherwise
  // they would be freed twice.
  X509* issuerCert = desc.issuer ? ReadCert(desc.issuer->certPem) : cert;
  EVP_PKEY* issuerKey = desc.issuer ? ReadKey(desc.issuer->keyPem) : key;
  // Must come after the subject is filled in, because a self-signed certificate copies its issuer
  // name from its own subject.
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  AddExt(cert, issuerCert, NID_basic_constraints, desc.ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (desc.serverFor127) {
    std::string san = "IP:127.0.0.1,DNS:localhost";
    for (const auto& name : desc.extraDnsNames) san += ",DNS:" + name;
    AddExt(cert, issuerCert, NID_subject_alt_name, san.c_str());
  }
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's size, or 0 on failure.
  Check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "sign");

  CertAndKey out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  out.certPem = BioText(bio);
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  // The traditional writer gives the PKCS #1 form and the plain one below gives PKCS #8. Both get
  // a null cipher, so the keys can be read without a password.
  PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPem = BioText(bio);
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPkcs8 = BioText(bio);
  BIO_free(bio);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free.
  int n = i2d_X509(cert, &der);
  out.certDer.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  if (desc.issuer) {
    X509_free(issuerCert);
    EVP_PKEY_free(issuerKey);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

const Pki& TestPki() {
  // Initialised on the first call and shared afterwards. The issuer pointers into p are used just
  // during MakeCert, so returning p from the lambda leaves nothing dangling.
  static const Pki pki = [] {
    Pki p;
    p.tenancy = "vrn1.tenancy.test..aaaaexample";
    // The values after the subject are issuer, ca and serverFor127, in the order of CertSpec; a
    // null issuer makes the root self-signed.
    p.ca = MakeCert({{{"CN", "Kelvane Test Root"}}, nullptr, true, false});
    p.intermediate = MakeCert({{{"CN", "Kelvane Test Intermediate"}}, &p.ca, true, false});
    // The tenancy attribute is not the first text attribute, and a look-alike comes first.
    p.leaf = MakeCert({{{"CN", "vrn1.instance.test..bbbb"},
                        {"OU", "hux-tenant"},
                        {"OU", "hux-tenant:" + p.tenancy},
                        {"OU", "hux-compartment:vrn1.compartment.test..cccc"}},
                       &p.intermediate,
                       false,
                       false});
    // Signed directly by the root, so a client that trusts the root can verify it without the
    // intermediate.
    p.server = MakeCert({{{"CN", "127.0.0.1"}}, &p.ca, false, true});
    return p;
  }();
  return pki;
}

const CertAndKey& OtherTenancyLeaf() {
  static const CertAndKey leaf = MakeCert(
      {{{"CN", "vrn1.instance.test..dddd"}, {"OU", "hux-tenant:vrn1.tenancy.test..other"}}, &TestPki().intermediate, false, false});
  return leaf;
}

bool VerifyWithCertificate(const std::string& certBase64, const std::string& message, const std::string& signatureB64) {
  std::string der = Base64Decode(certBase64);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves the pointer it is given, hence the separate p. Bytes that don't parse give
  // null, and the answer is false.
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return false;
  EVP_PKEY* key = X509_get_pubkey(x);
  bool ok = key != nullptr && VerifyWithKey(key, message, signatureB64);
  EVP_PKEY_free(key);
  X509_free(x);
  return ok;
}

bool VerifyWithPublicKey(const std::string& spkiBase64, const std::string& message, const std::string& signatureB64) {
  std::string der = Base64Decode(spkiBase64);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) return false;
  bool ok = VerifyWithKey(key, message, signatureB64);
  EVP_PKEY_free(key);
  return ok;
}

std::string Sha1ColonHex(const std::string& der) {
  unsigned char md[20];
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), md);
  std::string out;
  // Room for a colon, two hex digits and the terminating zero.
  char buf[4];
  for (int i = 0; i < 20; ++i) {
    snprintf(buf, sizeof buf, i == 0 ? "%02x" : ":%02x", md[i]);
    out += buf;
  }
  return out;
}

std::string Sha256Base64(const std::string& data) {
  unsigned char md[32];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  // 32 bytes encode to 44 characters plus a terminating zero, so 64 is enough.
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, md, 32);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string Base64Decode(const std::string& b64) {
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts padding as zero bytes. "TQ==" gives n = 3 with two padding characters,
  // so the result is cut to 1 byte.
  size_t pad = 0;
  if (!b64.empty() && b64.back() == '=') ++pad;
  if (b64.size() > 1 && b64[b64.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string Base64UrlNoPad(const std::string& data) {
  // Four characters for each started group of three bytes, plus the terminating zero OpenSSL
  // writes. For 7 bytes that is 13; the returned length is 12, and dropping "==" leaves 10.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string Jwt(const nlohmann::json& payload, const nlohmann::json& header) {
  // The third part is fixed text and no real signature, so these tokens suit code that reads
  // claims without verifying them.
  return Base64UrlNoPad(header.dump()) + "." + Base64UrlNoPad(payload.dump()) + "." + Base64UrlNoPad("not checked");
}

// Takes what lies between the first line break and the first "-----END", so only the first block
// of a chain is returned. The input must contain both.
std::string PemBody(const std::string& pem) {
  std::string out;
  size_t start = pem.find('\n');
  size_t end = pem.find("-----END");
  for (size_t i = start + 1; i < end; ++i) {
    if (pem[i] != '\n') out.push_back(pem[i]);
  }
  return out;
}

}  // namespace authtest
