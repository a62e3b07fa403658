// Test doubles shared by the control-plane client tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/sign.h"
#include "net/http.h"
#include "sdk/common/client.h"
#include "sdk/common/signer.h"

namespace common::testing {

// One RSA-2048 key for the whole test program (generation is slow).
inline std::shared_ptr<const crypto::RsaKey> TestKey() {
  static auto key = std::make_shared<const crypto::RsaKey>(*crypto::kvfips_GenerateRsaKey(2048));
  return key;
}

// Records the order in which the signer asks for key and key id.
class FakeKeyProvider : public KeyProvider {
 public:
  base::Result<std::shared_ptr<const crypto::RsaKey>> PrivateRSAKey() override {
    std::lock_guard lk(mu);
    calls.push_back("key");
    if (key_error) return base::Fail(*key_error);
    return TestKey();
  }
  base::Result<std::string> KeyID() override {
    std::lock_guard lk(mu);
    calls.push_back("keyid");
    if (key_id_error) return base::Fail(*key_id_error);
    return key_id;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  std::string key_id = "ocid-tenancy/ocid-user/aa:bb";
  std::optional<std::string> key_error;
  std::optional<std::string> key_id_error;
};

// Records the requests it is given and answers with a canned response.
class FakeDispatcher : public net::HTTPRequestDispatcher {
 public:
  base::Result<net::Response> Do(const net::Request& request) override {
    std::lock_guard lk(mu);
    requests.push_back(request);
    if (error) return base::Fail(*error);
    return response;
  }
  std::mutex mu;
  std::vector<net::Request> requests;
  net::Response response{200, "HTTP/1.1 200 OK", {}, ""};
  std::optional<base::Error> error;
};

}  // namespace common::testing
