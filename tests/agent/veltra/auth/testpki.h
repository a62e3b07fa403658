// Test identity material made with the library directly, so that the code under test is
// checked against an independent implementation: a CA, an intermediate, a leaf whose subject
// names a tenancy, a TLS server certificate for 127.0.0.1, and signature checks.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace authtest {

struct CertAndKey {
  std::string certPem;
  std::string keyPem;    // PKCS #1 ("RSA PRIVATE KEY")
  std::string keyPkcs8;  // PKCS #8 ("PRIVATE KEY")
  std::string certDer;
};

struct CertSpec {
  std::vector<std::pair<std::string, std::string>> subject;  // e.g. {"CN", "x"}, {"OU", "hux-tenant:t"}
  const CertAndKey* issuer = nullptr;                         // self-signed when null
  bool ca = false;
  bool serverFor127 = false;  // subjectAltName IP:127.0.0.1, DNS:localhost
  std::vector<std::string> extraDnsNames;  // more subjectAltName host names of a server certificate
};

CertAndKey MakeCert(const CertSpec& desc);

// The material of one test program, made once.
struct Pki {
  CertAndKey ca, intermediate, leaf, server;
  std::string tenancy;
};
const Pki& TestPki();

// A leaf of the same intermediate whose subject names another tenancy.
const CertAndKey& OtherTenancyLeaf();

// True when `signature` (standard base64) is a PKCS #1 v1.5 SHA-256 signature of `message`
// by the key of the certificate given as base64 DER (a sanitised PEM).
bool VerifyWithCertificate(const std::string& certBase64, const std::string& message, const std::string& signatureB64);
// The same with a public key given as base64 DER SubjectPublicKeyInfo.
bool VerifyWithPublicKey(const std::string& spkiBase64, const std::string& message, const std::string& signatureB64);

std::string Sha1ColonHex(const std::string& der);
std::string Sha256Base64(const std::string& data);
std::string Base64Decode(const std::string& b64);
std::string Base64UrlNoPad(const std::string& data);

// header.payload.signature with base64url parts without padding.
std::string Jwt(const nlohmann::json& payload, const nlohmann::json& header = {{"alg", "RS256"}, {"typ", "JWT"}});

// The base64 between the PEM lines, on one line.
std::string PemBody(const std::string& pem);

}  // namespace authtest
