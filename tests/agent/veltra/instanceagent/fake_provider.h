// A configuration provider with fixed credentials and region, for the instance-agent tests.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "crypto/crypto.h"
#include "sdk/common/client.h"

namespace instanceagent::testing {

class FakeConfigurationProvider : public common::ConfigurationProvider {
 public:
  explicit FakeConfigurationProvider(std::shared_ptr<const crypto::RsaKey> key) : key_(std::move(key)) {}
  base::Result<std::shared_ptr<const crypto::RsaKey>> PrivateRSAKey() override { return key_; }
  base::Result<std::string> KeyID() override { return tenancy + "/" + user + "/" + fingerprint; }
  base::Result<common::AuthConfig> AuthType() override { return common::AuthConfig{"user_principal", false, {}}; }
  base::Result<std::string> KeyFingerprint() override { return fingerprint; }
  base::Result<std::string> Region() override {
    if (region_error) return base::Fail(*region_error);
    return region;
  }
  base::Result<std::string> TenancyVRN() override {
    if (tenancy.empty()) return base::Fail("tenancy is missing");
    return tenancy;
  }
  base::Result<std::string> UserVRN() override { return user; }
  std::string String() const override { return "FakeConfigurationProvider"; }

  std::string tenancy = "vrn1.tenancy.dev";
  std::string user = "vrn1.user.dev";
  std::string fingerprint = "aa:bb:cc";
  std::string region = "ard";
  std::optional<std::string> region_error;

 private:
  std::shared_ptr<const crypto::RsaKey> key_;
};

}  // namespace instanceagent::testing
