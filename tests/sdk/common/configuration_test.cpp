/*
 * Checks how credentials, region and authentication type are gathered from a profile file, from
 * environment variables and from a chain of both. The fixture gives a test its own temporary home
 * directory and a map in place of the process environment, and Env() hands both to the provider
 * under test. Tests write config, key and token files through File() or Write(), then query the
 * provider and compare values or exact error texts. Files and map entries may change after a
 * provider is built, and several tests depend on the later lookup seeing the change.
 */
#include "sdk/common/configuration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "crypto/sign.h"
#include "sdk/common/fakes.h"

namespace common {
namespace {

namespace fs = std::filesystem;

// A key read back from a file is a different object from the one in TestKey(), so equality is
// judged by the PEM text of the public halves.
std::string PublicPem(const crypto::RsaKey& k) { return crypto::kvfips_RsaPublicKeyPem(k).value(); }

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart, and the counter separates
    // tests within one process.
    home_ = fs::temp_directory_path() / fmt::format("cfgprov-{}-{}", ::getpid(), counter_++);
    fs::create_directories(home_ / ".veltra");
    fs::create_directories(home_ / ".corvexbmc");
    // Both PEM files hold the same key, one plain and one encrypted with "pw", so a successful
    // load can be compared with TestKey(). The token ends in a newline on purpose: the KeyID check
    // expects to find it again.
    Write("key.pem", crypto::kvfips_RsaPrivateKeyPkcs1Pem(*testing::TestKey()).value());
    Write("enc.pem", crypto::kvfips_RsaPrivateKeyEncryptedPem(*testing::TestKey(), "pw").value());
    Write("token", "tok123\n");
  }
  void TearDown() override { fs::remove_all(home_); }

  // The temporary stream is destroyed at the end of its statement, so the content is flushed and
  // closed before the path is returned. An existing file is truncated, and parent directories must
  // already exist, which is why SetUp creates the two dot directories.
  std::string Write(const std::string& rel, const std::string& content) {
    std::ofstream(home_ / rel) << content;
    return (home_ / rel).string();
  }
  // The lambda holds the fixture pointer and searches env_ when it is called, not when the
  // provider is built. A name absent from the map counts as unset, so variables of the real
  // process cannot leak in through this lookup.
  ProviderEnvironment Env() {
    return ProviderEnvironment{home_.string(), [this](std::string_view n) -> std::optional<std::string> {
                                 auto it = env_.find(std::string(n));
                                 if (it == env_.end()) return std::nullopt;
                                 return it->second;
                               }};
  }
  // Each call overwrites the same file, named config, so the tests finish with one provider before
  // making the next.
  fileConfigurationProvider File(const std::string& content, std::string password = "", std::string profile = "DEFAULT") {
    return fileConfigurationProvider(Write("config", content), std::move(password), std::move(profile), Env());
  }

  // Static because GoogleTest builds a new fixture object for each test; an ordinary member would
  // restart at 0 and reuse the directory name.
  static inline int counter_ = 0;
  fs::path home_;
  std::map<std::string, std::string> env_;
};

TEST_F(ConfigTest, ProfileParsing) {
  // One input gathers the parser's edge cases: a setting before any section, a carriage return at
  // a line end, an upper-case key with blanks around it, a second = in a value, a line without =,
  // a repeated key, and a section name that itself contains a bracket.
  const std::string content =
      "top = ignored\n[DEFAULT]\nuser = u1\nfingerprint=aa:bb\r\n  TENANCY = t1  \npass_phrase = abc=def\nno equals sign\n"
      "user = u2\n[OTHER] profile]\nuser = other\n";
  auto info = parseConfigFile(content, "DEFAULT");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->UserOcid, "u2") << "a later line overrides";
  EXPECT_EQ(info->Fingerprint, "aa:bb");
  EXPECT_EQ(info->TenancyOcid, "t1");
  EXPECT_EQ(info->Passphrase, "abc") << "split at every =";
  EXPECT_FALSE(info->Region.has_value());
  // The section name runs to the last bracket on the line, so "[OTHER] profile]" names the profile
  // "OTHER] profile".
  EXPECT_EQ(parseConfigFile(content, "OTHER] profile")->UserOcid, "other");
  EXPECT_EQ(parseConfigFile(content, "NONE").error().message(), "configuration file did not contain profile: NONE");
  EXPECT_EQ(parseConfigFile("", "DEFAULT").error().message(), "configuration file content is empty");
}

TEST_F(ConfigTest, FileProviderValuesKeysAndTokens) {
  // The tilde stands for the home directory passed in Env(), so key_file resolves to the key.pem
  // written by SetUp. The key id joins tenancy, user and fingerprint with slashes, giving "t/u/f".
  auto p = File("[DEFAULT]\nuser=u\nfingerprint=f\ntenancy=t\nregion=xa-arden-1\nkey_file=~/key.pem\n");
  EXPECT_EQ(p.KeyID().value(), "t/u/f");
  EXPECT_EQ(p.TenancyVRN().value(), "t");
  EXPECT_EQ(p.UserVRN().value(), "u");
  EXPECT_EQ(p.KeyFingerprint().value(), "f");
  EXPECT_EQ(p.Region().value(), "xa-arden-1");
  EXPECT_EQ(PublicPem(*p.PrivateRSAKey().value()), PublicPem(*testing::TestKey()));
  EXPECT_EQ(p.AuthType()->AuthType, "user_principal");
  EXPECT_TRUE(p.AuthType()->IsFromConfigFile);
  EXPECT_EQ(p.String(), "Configuration provided by file: " + (home_ / "config").string());

  auto token = File("[DEFAULT]\nsecurity_token_file=" + (home_ / "token").string() + "\n");
  EXPECT_EQ(token.KeyID().value(), "ST$tok123\n") << "the token file is used unchanged";
  // With a token file configured, a missing user is an empty value and not an error. The next
  // provider has neither, and there UserVRN must fail.
  EXPECT_EQ(token.UserVRN().value(), "");

  auto neither = File("[DEFAULT]\ntenancy=t\n");
  // Without a user, KeyID turns to the security token, so the error speaks of the token file path
  // and wraps the inner reason after "due to".
  EXPECT_EQ(neither.KeyID().error().message(),
            "can not read SecurityTokenFilePath from configuration file due to: securityTokenFilePath configuration is missing from file");
  EXPECT_EQ(neither.UserVRN().error().message(), "user configuration is missing from file");
  EXPECT_EQ(neither.KeyFingerprint().error().message(), "fingerprint configuration is missing from file");
  EXPECT_EQ(neither.PrivateRSAKey().error().message(), "key file path configuration is missing from file");
  EXPECT_EQ(neither.Region().error().message(), "region configuration is missing from file, nor for VELTRA_REGION env var");
  EXPECT_EQ(File("[DEFAULT]\nuser=u\n").TenancyVRN().error().message(), "tenancy configuration is missing from file");

  // The tilde is expanded before the file is opened, so the expected message contains the full
  // path under home_.
  auto bad_token = File("[DEFAULT]\nsecurity_token_file=~/missing\n");
  EXPECT_EQ(bad_token.KeyID().error().message(),
            "can not read token content from configuration file due to: open " + (home_ / "missing").string() +
                ": no such file or directory");
  EXPECT_EQ(File("[DEFAULT]\nkey_file=~/nokey\n").PrivateRSAKey().error().message(),
            "can not read PrivateKey  from configuration file due to: open " + (home_ / "nokey").string() +
                ": no such file or directory");
}

TEST_F(ConfigTest, FileProviderRegionPasswordsAndReadErrors) {
  env_["VELTRA_REGION"] = "xb-elstow-1";
  EXPECT_EQ(File("[DEFAULT]\nuser=u\n").Region().value(), "xb-elstow-1");
  // VELTRA_REGION is still set here. It fills in for a region the file lacks, but a malformed one
  // in the file is reported and not replaced.
  EXPECT_EQ(File("[DEFAULT]\nregion=us east\n").Region().error().message(), "region can not be empty or have spaces");

  EXPECT_TRUE(File("[DEFAULT]\nkey_file=~/enc.pem\npassphrase=pw\n").PrivateRSAKey().has_value());
  EXPECT_TRUE(File("[DEFAULT]\nkey_file=~/enc.pem\npassphrase=wrong\n", "pw").PrivateRSAKey().has_value())
      << "the provider's password comes first";
  auto empty = File("[DEFAULT]\nkey_file=~/enc.pem\n").PrivateRSAKey();
  ASSERT_FALSE(empty.has_value());
  // With no password from either source the load must fail, and the test asks that the error
  // differ from this text.
  EXPECT_NE(empty.error().message(), "private key password is required for encrypted private keys");

  const std::string missing = (home_ / "absent").string();
  // Building a provider on a missing path succeeds; the failure surfaces when a getter is called,
  // with each layer adding its own "due to" prefix.
  fileConfigurationProvider gone(missing, "", "DEFAULT", Env());
  const std::string inner = "error while parsing config file: " + missing + ". Due to: can not read config file: " + missing +
                            " due to: open " + missing + ": no such file or directory";
  EXPECT_EQ(gone.TenancyVRN().error().message(), "can not read tenancy configuration due to: " + inner);
  EXPECT_EQ(gone.KeyID().error().message(), "can not read tenancy configuration due to: " + inner);
  EXPECT_EQ(gone.Region().error().message(), "can not read region configuration due to: " + inner);
  fileConfigurationProvider no_path("", "", "DEFAULT", Env());
  EXPECT_EQ(no_path.UserVRN().error().message(), "can not read tenancy configuration due to: configuration path can not be empty");
  EXPECT_EQ(File("").AuthType().error().message(), "can not read tenancy configuration due to: configuration file content is empty");
}

TEST_F(ConfigTest, FileProviderAuthenticationTypes) {
  Write("obo", "obo-token");
  Write("empty", "");
  struct Case {
    std::string lines, type;
    std::optional<std::string> obo;
  };
  // A delegation token changes the type only if its file yields text: "obo-token" is passed on,
  // while an empty or missing file gives unknown_auth_type as a value, not as an error. An
  // unrecognised type falls back to user_principal.
  for (const auto& c : std::vector<Case>{
           {"authentication_type=instance_principal\n", "instance_principal", std::nullopt},
           {"authentication_type=instance_principal\ndelegation_token_file=~/obo\n", "instance_principle_delegation_token", "obo-token"},
           {"authentication_type=instance_principal\ndelegation_token_file=~/empty\n", "unknown_auth_type", std::nullopt},
           {"authentication_type=instance_principal\ndelegation_token_file=~/none\n", "unknown_auth_type", std::nullopt},
           {"authentication_type=something\n", "user_principal", std::nullopt},
       }) {
    SCOPED_TRACE(c.lines);
    auto a = File("[DEFAULT]\n" + c.lines).AuthType();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->AuthType, c.type);
    EXPECT_EQ(a->OboToken, c.obo);
    EXPECT_TRUE(a->IsFromConfigFile);
  }
}

TEST_F(ConfigTest, EnvironmentProvider) {
  environmentConfigurationProvider p("TF_VAR", "", Env());
  EXPECT_EQ(p.TenancyVRN().error().message(), "can not read Tenancy from environment variable TF_VAR_tenancy_vrn");
  EXPECT_EQ(p.UserVRN().error().message(), "can not read user id from environment variable TF_VAR_user_vrn");
  EXPECT_EQ(p.KeyFingerprint().error().message(), "can not read fingerprint from environment variable TF_VAR_fingerprint");
  EXPECT_EQ(p.KeyID().error().message(), "can not read Tenancy from environment variable TF_VAR_tenancy_vrn");
  EXPECT_EQ(p.PrivateRSAKey().error().message(), "can not read PrivateKey from env variable: TF_VAR_private_key_path");
  EXPECT_EQ(p.Region().error().message(), "can not read region from environment variable TF_VAR_region");
  EXPECT_EQ(p.AuthType().error().message(), "unsupported, keep the interface");
  EXPECT_EQ(p.String(), "Configuration provided by environment variables prefixed with: TF_VAR");

  // The provider p was built while the map was empty. Filling it now works because names are
  // looked up at each call.
  env_ = {{"TF_VAR_tenancy_vrn", "t"}, {"TF_VAR_user_vrn", "u"}, {"TF_VAR_fingerprint", "f"},
          {"TF_VAR_private_key_path", "~/key.pem"}, {"TF_VAR_region", "ard"}};
  EXPECT_EQ(p.KeyID().value(), "t/u/f");
  EXPECT_EQ(p.Region().value(), "ard");
  EXPECT_EQ(PublicPem(*p.PrivateRSAKey().value()), PublicPem(*testing::TestKey()));
  // The key loaded just before is not reused: the next call looks up the path again and reports
  // the missing file.
  env_["TF_VAR_private_key_path"] = "~/gone.pem";
  EXPECT_EQ(p.PrivateRSAKey().error().message(), "open " + (home_ / "gone.pem").string() + ": no such file or directory");
}

TEST_F(ConfigTest, ComposingProviderAndDefaultChain) {
  EXPECT_EQ(ComposingConfigurationProvider({}).error().message(), "providers can not be an empty slice");
  // Positions count from zero, so the null second entry is reported as position 1.
  EXPECT_EQ(ComposingConfigurationProvider({std::make_shared<environmentConfigurationProvider>("A", "", Env()), nullptr})
                .error()
                .message(),
            "provider in position: 1 is nil. ComposingConfiurationProvider does not support nil values");

  // First file: a user and fingerprint but no tenancy and no key. Second file: everything.
  Write(".veltra/config", "[DEFAULT]\nuser=u1\nfingerprint=f1\n");
  Write(".corvexbmc/config", "[DEFAULT]\nuser=u2\nfingerprint=f2\ntenancy=t2\nkey_file=~/key.pem\nregion=ard\n");
  auto chain = DefaultConfigProvider(Env());
  EXPECT_EQ(chain->TenancyVRN().value(), "t2");
  EXPECT_EQ(chain->UserVRN().value(), "u1");
  EXPECT_EQ(chain->KeyFingerprint().value(), "f1");
  // The key id comes whole from one provider. The first file supplies u1 and f1 and leaves the
  // tenancy part empty; t2 from the second file is not mixed in, although TenancyVRN alone returns
  // it.
  EXPECT_EQ(chain->KeyID().value(), "/u1/f1") << "each item from the first provider that has it";
  EXPECT_EQ(PublicPem(*chain->PrivateRSAKey().value()), PublicPem(*testing::TestKey()));
  EXPECT_EQ(chain->Region().value(), "ard");
  EXPECT_EQ(chain->AuthType()->AuthType, "user_principal");

  // Nothing anywhere: the composing errors; VELTRA_REGION is the region's last resort.
  fs::remove(home_ / ".veltra" / "config");
  fs::remove(home_ / ".corvexbmc" / "config");
  auto empty = DefaultConfigProvider(Env());
  EXPECT_EQ(empty->TenancyVRN().error().message(), "did not find a proper configuration for tenancy");
  EXPECT_EQ(empty->UserVRN().error().message(), "did not find a proper configuration for user");
  EXPECT_EQ(empty->KeyFingerprint().error().message(), "did not find a proper configuration for keyFingerprint");
  EXPECT_EQ(empty->KeyID().error().message(), "did not find a proper configuration for key id");
  EXPECT_EQ(empty->PrivateRSAKey().error().message(), "did not find a proper configuration for private key");
  EXPECT_EQ(empty->Region().error().message(), "did not find a proper configuration for region, nor for VELTRA_REGION env var");
  EXPECT_EQ(empty->AuthType().error().message(), "did not find a proper configuration for auth type");
  // Set after the chain was built, to show that the region fallback is read at call time.
  env_["VELTRA_REGION"] = "xc-islay-1";
  EXPECT_EQ(empty->Region().value(), "xc-islay-1");
}

// The order under test: the default file if it exists, then the file named by VELTRA_CONFIG_FILE
// if that exists, and otherwise the default path even though nothing is there.
TEST_F(ConfigTest, DefaultConfigFilePath) {
  const std::string def = (home_ / ".veltra" / "config").string();
  EXPECT_EQ(getDefaultConfigFilePath(Env()), def);
  const std::string other = Write("elsewhere", "[DEFAULT]\n");
  env_["VELTRA_CONFIG_FILE"] = other;
  EXPECT_EQ(getDefaultConfigFilePath(Env()), other);
  Write(".veltra/config", "[DEFAULT]\n");
  EXPECT_EQ(getDefaultConfigFilePath(Env()), def) << "the default file wins when it exists";
  // The default file has to go first, or it would win again and the variable naming a missing file
  // would never be tried.
  fs::remove(def);
  env_["VELTRA_CONFIG_FILE"] = (home_ / "nope").string();
  EXPECT_EQ(getDefaultConfigFilePath(Env()), def);
}

}  // namespace
}  // namespace common
