// Configuration providers: credentials and region from a configuration file, from
// environment variables, or from the first of several providers that has them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "sdk/common/client.h"
#include "sdk/common/log.h"

namespace common {

// An RSA private key from PEM bytes: PKCS #1 or PKCS #8, legacy-encrypted blocks decrypted
// with `password` (required for them; an empty one is a password too).
base::Result<std::shared_ptr<const crypto::RsaKey>> PrivateKeyFromBytes(std::string_view pem,
                                                                        const std::optional<std::string>& password);

// Where providers look: the home folder for "~" and the environment.
struct ProviderEnvironment {
  std::string home_dir;
  EnvLookup env;
};
// The settings' home folder (or the user's) and the process environment.
ProviderEnvironment DefaultProviderEnvironment();

// The values of one profile of a configuration file, each with whether its key was present.
struct ConfigFileInfo {
  std::optional<std::string> UserOcid, Fingerprint, KeyFilePath, TenancyOcid, Region, Passphrase, SecurityTokenFilePath,
      DelegationTokenFilePath, AuthenticationType;
};
// Parses a configuration file's content for `profile`.
base::Result<ConfigFileInfo> parseConfigFile(std::string_view content, std::string_view profile);

// Reads and parses the file again on every operation, so a corrected file is picked up.
class fileConfigurationProvider final : public ConfigurationProvider {
 public:
  fileConfigurationProvider(std::string config_path, std::string private_key_password, std::string profile,
                            ProviderEnvironment environment = DefaultProviderEnvironment());

  base::Result<std::shared_ptr<const crypto::RsaKey>> PrivateRSAKey() override;
  base::Result<std::string> KeyID() override;
  base::Result<AuthConfig> AuthType() override;
  base::Result<std::string> KeyFingerprint() override;
  base::Result<std::string> Region() override;
  base::Result<std::string> TenancyVRN() override;
  base::Result<std::string> UserVRN() override;
  std::string String() const override;

  std::string ConfigPath;
  std::string PrivateKeyPassword;  // a secret: never logged
  std::string Profile;

 private:
  base::Result<ConfigFileInfo> readProfile() const;
  ProviderEnvironment env_;
};

class environmentConfigurationProvider final : public ConfigurationProvider {
 public:
  environmentConfigurationProvider(std::string prefix, std::string private_key_password,
                                   ProviderEnvironment environment = DefaultProviderEnvironment());

  base::Result<std::shared_ptr<const crypto::RsaKey>> PrivateRSAKey() override;
  base::Result<std::string> KeyID() override;
  base::Result<AuthConfig> AuthType() override;
  base::Result<std::string> KeyFingerprint() override;
  base::Result<std::string> Region() override;
  base::Result<std::string> TenancyVRN() override;
  base::Result<std::string> UserVRN() override;
  std::string String() const override;

  std::string PrivateKeyPassword;
  std::string EnvironmentVariablePrefix;

 private:
  std::optional<std::string> Var(std::string_view name, std::string& full_name) const;
  ProviderEnvironment env_;
};

// Asks its providers in order; each item comes from the first provider that has it.
class composingConfigurationProvider final : public ConfigurationProvider {
 public:
  explicit composingConfigurationProvider(std::vector<std::shared_ptr<ConfigurationProvider>> providers,
                                          EnvLookup env = ProcessEnvironment());

  base::Result<std::shared_ptr<const crypto::RsaKey>> PrivateRSAKey() override;
  base::Result<std::string> KeyID() override;
  base::Result<AuthConfig> AuthType() override;
  base::Result<std::string> KeyFingerprint() override;
  base::Result<std::string> Region() override;
  base::Result<std::string> TenancyVRN() override;
  base::Result<std::string> UserVRN() override;
  std::string String() const override;

  std::vector<std::shared_ptr<ConfigurationProvider>> Providers;

 private:
  EnvLookup env_;
};

// "providers can not be an empty slice"; "provider in position: %d is nil. ..."
base::Result<std::shared_ptr<ConfigurationProvider>> ComposingConfigurationProvider(
    std::vector<std::shared_ptr<ConfigurationProvider>> providers);
std::shared_ptr<ConfigurationProvider> ConfigurationProviderFromFile(std::string path, std::string password);
std::shared_ptr<ConfigurationProvider> ConfigurationProviderFromFileWithProfile(std::string path, std::string profile,
                                                                               std::string password);
std::shared_ptr<ConfigurationProvider> ConfigurationProviderEnvironmentVariables(std::string prefix, std::string password);

// ~/.veltra/config, unless missing and VELTRA_CONFIG_FILE names an existing file.
std::string getDefaultConfigFilePath(const ProviderEnvironment& environment);
// The default file (profile DEFAULT), ~/.corvexbmc/config (DEFAULT) and the TF_VAR variables.
std::shared_ptr<ConfigurationProvider> DefaultConfigProvider(const ProviderEnvironment& environment = DefaultProviderEnvironment());

}  // namespace common
