// Digests, RSA PKCS #1 v1.5 signatures, random bytes, base64 and PEM private keys: what the
// control-plane signer, the configuration providers and the identity code need from the
// library. Same rule as the rest of the module: every function carries the glue prefix and
// no library type leaves the .cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/crypto.h"

namespace crypto {

// Raw digests (20 and 32 bytes).
std::string kvfips_Sha1(std::string_view data);
std::string kvfips_Sha256(std::string_view data);

// Standard base64 with "=" padding.
std::string kvfips_Base64Encode(std::string_view data);
// Standard base64; padding required, no line breaks. Error: "illegal base64 data".
base::Result<std::string> kvfips_Base64Decode(std::string_view text);

// `n` bytes from the library's cryptographic random source.
base::Result<std::string> kvfips_RandomBytes(std::size_t n);

// RSASSA-PKCS1-v1_5 over a SHA-256 digest (DigestInfo for SHA-256). `digest` must be 32 bytes.
base::Result<std::string> kvfips_RsaSignSha256Digest(const RsaKey& key, std::string_view digest);
// The same over `message`, hashed here.
base::Result<std::string> kvfips_RsaSignSha256(const RsaKey& key, std::string_view message);
// Checks a PKCS1-v1_5 SHA-256 signature of `message` with a public key in PEM
// ("PUBLIC KEY" or "RSA PUBLIC KEY"). False for a bad signature; an error for a bad key.
base::Result<bool> kvfips_RsaVerifySha256(std::string_view public_key_pem, std::string_view message,
                                          std::string_view signature);

// The public half as SubjectPublicKeyInfo: DER bytes, or PEM ("PUBLIC KEY").
base::Result<std::string> kvfips_RsaPublicKeyDer(const RsaKey& key);
base::Result<std::string> kvfips_RsaPublicKeyPem(const RsaKey& key);
// Modulus size in bits; 0 for an empty key.
int kvfips_RsaKeyBits(const RsaKey& key);

// Reads the first PEM block of `pem` as an RSA private key: PKCS #1 ("RSA PRIVATE KEY") or
// PKCS #8 ("PRIVATE KEY"), decrypting a block with a DEK-Info header (legacy PEM encryption)
// with `password`. Errors, in the order they are checked:
//   "PEM data was not found in buffer"
//   "private key password is required for encrypted private keys" (encrypted, no password)
//   the decryption error (a present password, even empty, that does not decrypt)
//   "failed to parse private key" / "unsupportesd private key type in PKCS8 wrapping"
// Error texts never quote the key material.
base::Result<RsaKey> kvfips_ParseRsaPrivateKeyPem(std::string_view pem,
                                                  const std::optional<std::string>& password);

// Overwrites the bytes of a text that held key material (in a way the compiler keeps), then
// empties it. Call before the text is freed or reused.
void kvfips_Cleanse(std::string& text);

// A PEM private key encrypted with legacy PEM encryption (AES-128-CBC, DEK-Info header); for
// tests and tools that must produce such files.
base::Result<std::string> kvfips_RsaPrivateKeyEncryptedPem(const RsaKey& key, std::string_view password);
// The key as PKCS #8 PEM ("PRIVATE KEY").
base::Result<std::string> kvfips_RsaPrivateKeyPkcs8Pem(const RsaKey& key);

}  // namespace crypto
