// The library's key object behind RsaKey, shared by the module's own .cpp files only.
#pragma once

#include <openssl/evp.h>

#include <memory>

#include "crypto/crypto.h"

namespace crypto {

struct RsaKey::Impl {
  EVP_PKEY* pkey = nullptr;
  ~Impl() { EVP_PKEY_free(pkey); }
};

struct KeyAccess {
  static EVP_PKEY* Get(const RsaKey& k) { return k.impl_ ? k.impl_->pkey : nullptr; }
  static RsaKey Adopt(EVP_PKEY* pkey) {
    RsaKey k;
    k.impl_ = std::make_unique<RsaKey::Impl>();
    k.impl_->pkey = pkey;
    return k;
  }
};

}  // namespace crypto
