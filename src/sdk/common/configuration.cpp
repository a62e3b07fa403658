/*
 * Supplies credentials and region from a profile file, from prefixed environment variables, or
 * from a chain of such sources. A file-backed lookup expands the path, reads the whole file,
 * parses one profile and picks its item, so nothing is cached between calls. The environment
 * source asks the injected lookup function instead, and the chain hands out the first success for
 * an item, except for the authentication type. Absence is carried as an empty optional or a failed
 * Result, so an item that is present but blank counts as found. The default chain is put together
 * at the end from two files and one variable prefix.
 */
#include "sdk/common/configuration.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/fileutil.h"
#include "base/settings.h"
#include "crypto/sign.h"
#include "sdk/common/regions.h"
#include "sdk/common/util.h"

namespace common {
namespace {

// The result is a view into the caller's buffer and must not outlive it. The casts are needed
// because std::isspace is undefined for negative char values. Carriage returns count as space, so
// files with CRLF line ends parse like the others.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

base::Error Missing(std::string_view item) { return base::Error(fmt::format("{} configuration is missing from file", item)); }

// True for whatever stat can reach, a directory included; a stat failure of whatever kind counts
// as absent.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The parsed key is moved into shared const storage, so callers can hold it together without
// copying key material; a parse error is passed on unchanged.
base::Result<std::shared_ptr<const crypto::RsaKey>> PrivateKeyFromBytes(std::string_view pem,
                                                                        const std::optional<std::string>& password) {
  auto key = crypto::kvfips_ParseRsaPrivateKeyPem(pem, password);
  if (!key) return base::Fail(key.error());
  return std::make_shared<const crypto::RsaKey>(std::move(*key));
}

ProviderEnvironment DefaultProviderEnvironment() {
  return ProviderEnvironment{HomeDir(base::GetSettings().home_dir), ProcessEnvironment()};
}

// Makes one pass over the lines and collects keys only while inside the wanted profile. Lines
// before the first header and unknown keys are skipped, which also covers commented lines:
// "#user=x" yields the key "#user", which matches nothing. A key repeated within the profile keeps
// its last value.
base::Result<ConfigFileInfo> parseConfigFile(std::string_view content, std::string_view profile) {
  if (content.empty()) return base::Fail("configuration file content is empty");
  ConfigFileInfo info;
  bool in_profile = false;
  bool found = false;
  size_t i = 0;
  // The bound is inclusive so that the last line is handled with or without a newline. For "a\n"
  // (size 2) the passes start at 0 and 2; the second sees an empty line, sets i to 3 and ends the
  // loop. substr accepts a start equal to the size.
  while (i <= content.size()) {
    size_t j = content.find('\n', i);
    if (j == std::string_view::npos) j = content.size();
    std::string_view line = TrimSpace(content.substr(i, j - i));
    i = j + 1;
    const size_t open = line.find('[');
    const size_t close = line.rfind(']');
    // A header must open the trimmed line and runs to the last "]"; text after that is ignored.
    // The name is compared exactly, so "[ DEFAULT ]" or "[default]" does not match "DEFAULT".
    if (open == 0 && close != std::string_view::npos && close > open) {
      // Because of this stop, a second section with the same name is not merged in: the first one
      // wins.
      if (found) break;  // the profile ends at the next header
      in_profile = line.substr(open + 1, close - open - 1) == profile;
      found = in_profile;
      continue;
    }
    if (!in_profile || line.find('=') == std::string_view::npos) continue;
    // Split at every "=": the value is the second part only.
    const size_t eq = line.find('=');
    // Keys match in any letter case, while values keep theirs.
    const std::string key = ToLower(TrimSpace(line.substr(0, eq)));
    std::string_view rest = line.substr(eq + 1);
    // "region = a=b" gives "a"; without a second "=" find returns npos and substr takes the whole
    // rest. "region =" stores an empty string, which the providers treat as present.
    const std::string value(TrimSpace(rest.substr(0, rest.find('='))));
    if (key == "user") info.UserOcid = value;
    else if (key == "fingerprint") info.Fingerprint = value;
    else if (key == "key_file") info.KeyFilePath = value;
    else if (key == "tenancy") info.TenancyOcid = value;
    else if (key == "region") info.Region = value;
    else if (key == "passphrase" || key == "pass_phrase") info.Passphrase = value;
    else if (key == "security_token_file") info.SecurityTokenFilePath = value;
    else if (key == "delegation_token_file") info.DelegationTokenFilePath = value;
    else if (key == "authentication_type") info.AuthenticationType = value;
  }
  // Separates an absent profile from one that is there but has no keys; the latter succeeds with
  // every field unset.
  if (!found) return base::Fail(fmt::format("configuration file did not contain profile: {}", profile));
  return info;
}

// ---- file provider ----

fileConfigurationProvider::fileConfigurationProvider(std::string config_path, std::string private_key_password,
                                                     std::string profile, ProviderEnvironment environment)
    : ConfigPath(std::move(config_path)),
      PrivateKeyPassword(std::move(private_key_password)),
      Profile(std::move(profile)),
      env_(std::move(environment)) {}

// Messages name ConfigPath as it was given, before "~" is expanded. Only read failures get the
// two-level text here; parse errors go up as they are and are wrapped by the calling accessor.
base::Result<ConfigFileInfo> fileConfigurationProvider::readProfile() const {
  if (ConfigPath.empty()) return base::Fail("configuration path can not be empty");
  const std::string path = ExpandPath(ConfigPath, env_.home_dir);
  auto content = base::ReadFile(path);
  if (!content) {
    const std::string inner = fmt::format("can not read config file: {} due to: {}", ConfigPath, content.error().message());
    return base::Fail(fmt::format("error while parsing config file: {}. Due to: {}", ConfigPath, inner));
  }
  return parseConfigFile(*content, Profile);
}

namespace {
// A template because the accessors return different Result types. The prefix is the same whichever
// item was asked for; only Region uses its own wording.
template <typename T>
base::Result<T> TenancyWrap(const base::Error& e) {
  return base::Fail(base::Wrap("can not read tenancy configuration due to", e));
}
}  // namespace

base::Result<std::string> fileConfigurationProvider::TenancyVRN() {
  auto info = readProfile();
  if (!info) return TenancyWrap<std::string>(info.error());
  if (!info->TenancyOcid) return base::Fail(Missing("tenancy"));
  return *info->TenancyOcid;
}

base::Result<std::string> fileConfigurationProvider::UserVRN() {
  auto info = readProfile();
  if (!info) return TenancyWrap<std::string>(info.error());
  if (info->UserOcid) return *info->UserOcid;
  // A profile that signs with a security token has no user, so this is a success with an empty
  // string and not an error. In a chain it also ends the search for a user.
  if (info->SecurityTokenFilePath) return std::string();
  return base::Fail(Missing("user"));
}

base::Result<std::string> fileConfigurationProvider::KeyFingerprint() {
  auto info = readProfile();
  if (!info) return TenancyWrap<std::string>(info.error());
  if (!info->Fingerprint) return base::Fail(Missing("fingerprint"));
  return *info->Fingerprint;
}

// A user entry takes precedence over a security token file. The form is
// "tenancy/user/fingerprint"; an absent tenancy or fingerprint leaves its segment empty here
// ("/u/f" without a tenancy), and it is TenancyVRN and KeyFingerprint that report the gap.
base::Result<std::string> fileConfigurationProvider::KeyID() {
  auto info = readProfile();
  if (!info) return TenancyWrap<std::string>(info.error());
  if (info->UserOcid) {
    return fmt::format("{}/{}/{}", info->TenancyOcid.value_or(""), *info->UserOcid, info->Fingerprint.value_or(""));
  }
  if (info->SecurityTokenFilePath) {
    // Used unchanged; a token that holds a line break is refused before any request is sent.
    auto token = base::ReadFile(ExpandPath(*info->SecurityTokenFilePath, env_.home_dir));
    if (!token) return base::Fail(base::Wrap("can not read token content from configuration file due to", token.error()));
    // The token file is read on each call, so a renewed token is used from the next call on.
    return "ST$" + *token;
  }
  return base::Fail(base::Wrap("can not read SecurityTokenFilePath from configuration file due to",
                               Missing("securityTokenFilePath")));
}

base::Result<std::shared_ptr<const crypto::RsaKey>> fileConfigurationProvider::PrivateRSAKey() {
  auto info = readProfile();
  if (!info) return TenancyWrap<std::shared_ptr<const crypto::RsaKey>>(info.error());
  if (!info->KeyFilePath) return base::Fail(Missing("key file path"));
  auto pem = base::ReadFile(ExpandPath(*info->KeyFilePath, env_.home_dir));
  if (!pem) return base::Fail(base::Wrap("can not read PrivateKey  from configuration file due to", pem.error()));
  // The password given to the constructor wins; the profile's passphrase is used only when that
  // one is empty. A copy is taken so that wiping it below leaves the member intact for later
  // calls.
  std::string password = PrivateKeyPassword;
  if (password.empty() && info->Passphrase) password = *info->Passphrase;
  // The password is passed even when empty, so the parser always gets a set optional from here.
  auto key = PrivateKeyFromBytes(*pem, password);
  // The wipes must follow the parse, which reads both buffers, and they run before the result is
  // returned so that a failed parse is covered too.
  crypto::kvfips_Cleanse(*pem);
  crypto::kvfips_Cleanse(password);
  return key;
}

// An unreadable file or missing profile fails at once; the variable is consulted only when the
// profile was read and has no region key.
base::Result<std::string> fileConfigurationProvider::Region() {
  auto info = readProfile();
  if (!info) return base::Fail(base::Wrap("can not read region configuration due to", info.error()));
  std::optional<std::string> region = info->Region;
  if (!region && env_.env) region = env_.env("VELTRA_REGION");
  if (!region) return base::Fail("region configuration is missing from file, nor for VELTRA_REGION env var");
  // The check's result is returned as is: a region from the file that it refuses does not fall
  // back to the variable.
  return canStringBeRegion(*region);
}

base::Result<AuthConfig> fileConfigurationProvider::AuthType() {
  auto info = readProfile();
  if (!info) return TenancyWrap<AuthConfig>(info.error());
  AuthConfig c;
  c.IsFromConfigFile = true;
  // The comparison is exact. An absent or different authentication_type ends as user principal at
  // the bottom, without an error.
  if (info->AuthenticationType && *info->AuthenticationType == InstancePrincipal) {
    if (!info->DelegationTokenFilePath) {
      c.AuthType = std::string(InstancePrincipal);
      return c;
    }
    auto token = base::ReadFile(ExpandPath(*info->DelegationTokenFilePath, env_.home_dir));
    // An unreadable or empty token file still gives a successful Result, marked with the unknown
    // type, so callers must look at AuthType as well as at success. The composing provider turns
    // this marker into an error.
    if (!token || token->empty()) {
      c.AuthType = std::string(UnknownAuthenticationType);
      return c;
    }
    // Names only the configuration key, because the token itself must not reach the log.
    Debugf("delegation token was read from the file named by delegation_token_file");
    c.AuthType = std::string(InstancePrincipalDelegationToken);
    c.OboToken = std::move(*token);
    return c;
  }
  c.AuthType = std::string(UserPrincipal);
  return c;
}

// This text is written to the debug log by way of the composing provider, so it must hold the path
// and no password.
std::string fileConfigurationProvider::String() const { return fmt::format("Configuration provided by file: {}", ConfigPath); }

// ---- environment provider ----

environmentConfigurationProvider::environmentConfigurationProvider(std::string prefix, std::string private_key_password,
                                                                   ProviderEnvironment environment)
    : PrivateKeyPassword(std::move(private_key_password)), EnvironmentVariablePrefix(std::move(prefix)), env_(std::move(environment)) {}

// full_name is filled before the lookup so that callers can name the variable in their error.
// Prefix "TF_VAR" and name "region" give "TF_VAR_region". An unset lookup function acts like an
// unset variable.
std::optional<std::string> environmentConfigurationProvider::Var(std::string_view name, std::string& full_name) const {
  full_name = fmt::format("{}_{}", EnvironmentVariablePrefix, name);
  return env_.env ? env_.env(full_name) : std::nullopt;
}

base::Result<std::string> environmentConfigurationProvider::TenancyVRN() {
  std::string n;
  auto v = Var("tenancy_vrn", n);
  if (!v) return base::Fail(fmt::format("can not read Tenancy from environment variable {}", n));
  return *v;
}

base::Result<std::string> environmentConfigurationProvider::UserVRN() {
  std::string n;
  auto v = Var("user_vrn", n);
  if (!v) return base::Fail(fmt::format("can not read user id from environment variable {}", n));
  return *v;
}

base::Result<std::string> environmentConfigurationProvider::KeyFingerprint() {
  std::string n;
  auto v = Var("fingerprint", n);
  if (!v) return base::Fail(fmt::format("can not read fingerprint from environment variable {}", n));
  return *v;
}

// All three parts are required: the first one missing ends the call with its own error, which
// names the variable.
base::Result<std::string> environmentConfigurationProvider::KeyID() {
  auto t = TenancyVRN();
  if (!t) return t;
  auto u = UserVRN();
  if (!u) return u;
  auto f = KeyFingerprint();
  if (!f) return f;
  return fmt::format("{}/{}/{}", *t, *u, *f);
}

base::Result<std::shared_ptr<const crypto::RsaKey>> environmentConfigurationProvider::PrivateRSAKey() {
  std::string n;
  auto path = Var("private_key_path", n);
  if (!path) return base::Fail(fmt::format("can not read PrivateKey from env variable: {}", n));
  auto pem = base::ReadFile(ExpandPath(*path, env_.home_dir));
  if (!pem) {
    Debugln("Can not read PrivateKey location from environment variable: ", n);
    // The caller gets the plain read error; the variable's name goes only to the debug log.
    return base::Fail(pem.error());
  }
  auto key = PrivateKeyFromBytes(*pem, PrivateKeyPassword);
  crypto::kvfips_Cleanse(*pem);
  return key;
}

base::Result<std::string> environmentConfigurationProvider::Region() {
  std::string n;
  auto v = Var("region", n);
  if (!v) return base::Fail(fmt::format("can not read region from environment variable {}", n));
  return canStringBeRegion(*v);
}

// Always fails, so a composing provider that has this one in first place has no authentication
// type.
base::Result<AuthConfig> environmentConfigurationProvider::AuthType() {
  return base::Fail("unsupported, keep the interface");
}

std::string environmentConfigurationProvider::String() const {
  return fmt::format("Configuration provided by environment variables prefixed with: {}", EnvironmentVariablePrefix);
}

// ---- composing provider ----

composingConfigurationProvider::composingConfigurationProvider(std::vector<std::shared_ptr<ConfigurationProvider>> providers,
                                                               EnvLookup env)
    : Providers(std::move(providers)), env_(std::move(env)) {}

namespace {
// Runs f on each provider in order and returns the first success, even an empty string. The
// individual errors are dropped and replaced by the one given text. The pointers are dereferenced
// unchecked, so the list must hold no null.
template <typename T, typename F>
base::Result<T> FirstOf(const std::vector<std::shared_ptr<ConfigurationProvider>>& ps, F f, std::string_view error) {
  for (const auto& p : ps) {
    auto r = f(*p);
    if (r) return r;
  }
  return base::Fail(std::string(error));
}
}  // namespace

base::Result<std::string> composingConfigurationProvider::TenancyVRN() {
  return FirstOf<std::string>(Providers, [](ConfigurationProvider& p) { return p.TenancyVRN(); },
                              "did not find a proper configuration for tenancy");
}
base::Result<std::string> composingConfigurationProvider::UserVRN() {
  return FirstOf<std::string>(Providers, [](ConfigurationProvider& p) { return p.UserVRN(); },
                              "did not find a proper configuration for user");
}
base::Result<std::string> composingConfigurationProvider::KeyFingerprint() {
  return FirstOf<std::string>(Providers, [](ConfigurationProvider& p) { return p.KeyFingerprint(); },
                              "did not find a proper configuration for keyFingerprint");
}
// Key id and key are taken independently, like every other item: a configuration file may
// name the key id and a variable the key file.
base::Result<std::string> composingConfigurationProvider::KeyID() {
  return FirstOf<std::string>(Providers, [](ConfigurationProvider& p) { return p.KeyID(); },
                              "did not find a proper configuration for key id");
}
base::Result<std::shared_ptr<const crypto::RsaKey>> composingConfigurationProvider::PrivateRSAKey() {
  return FirstOf<std::shared_ptr<const crypto::RsaKey>>(
      Providers, [](ConfigurationProvider& p) { return p.PrivateRSAKey(); },
      "did not find a proper configuration for private key");
}
// Written out instead of using FirstOf because the variable comes last. A file provider already
// tries VELTRA_REGION itself when its profile lacks a region, so with that variable set to a valid
// region "x", such a first provider yields "x" even if a later one has "y" configured.
base::Result<std::string> composingConfigurationProvider::Region() {
  for (const auto& p : Providers) {
    if (auto r = p->Region()) return r;
  }
  if (env_) {
    if (auto v = env_("VELTRA_REGION")) return canStringBeRegion(*v);
  }
  return base::Fail("did not find a proper configuration for region, nor for VELTRA_REGION env var");
}
base::Result<AuthConfig> composingConfigurationProvider::AuthType() {
  // Only the first provider is asked, unlike for the other items. The list must not be empty,
  // since front() on an empty vector is undefined.
  auto r = Providers.front()->AuthType();
  if (r && r->AuthType != UnknownAuthenticationType) return r;
  return base::Fail("did not find a proper configuration for auth type");
}
std::string composingConfigurationProvider::String() const {
  std::string out = "composing provider of: [";
  for (size_t i = 0; i < Providers.size(); ++i) {
    if (i > 0) out += "; ";
    out += Providers[i]->String();
  }
  return out + "]";
}

// Checks up front what the composing methods rely on: at least one provider and no null among
// them. Positions in the message count from 0.
base::Result<std::shared_ptr<ConfigurationProvider>> ComposingConfigurationProvider(
    std::vector<std::shared_ptr<ConfigurationProvider>> providers) {
  if (providers.empty()) return base::Fail("providers can not be an empty slice");
  for (size_t i = 0; i < providers.size(); ++i) {
    if (!providers[i]) {
      return base::Fail(fmt::format(
          "provider in position: {} is nil. ComposingConfiurationProvider does not support nil values", i));
    }
  }
  return std::shared_ptr<ConfigurationProvider>(std::make_shared<composingConfigurationProvider>(std::move(providers)));
}

std::shared_ptr<ConfigurationProvider> ConfigurationProviderFromFile(std::string path, std::string password) {
  return std::make_shared<fileConfigurationProvider>(std::move(path), std::move(password), "DEFAULT");
}
std::shared_ptr<ConfigurationProvider> ConfigurationProviderFromFileWithProfile(std::string path, std::string profile,
                                                                               std::string password) {
  // The constructor takes the password before the profile, the reverse of this function's
  // parameters. All three are strings, so the compiler would not notice a swap.
  return std::make_shared<fileConfigurationProvider>(std::move(path), std::move(password), std::move(profile));
}
std::shared_ptr<ConfigurationProvider> ConfigurationProviderEnvironmentVariables(std::string prefix, std::string password) {
  return std::make_shared<environmentConfigurationProvider>(std::move(prefix), std::move(password));
}

// Returns a path in every case, even when neither file exists; the failure then shows up when the
// provider first reads it. A VELTRA_CONFIG_FILE that names a missing file is logged and the
// standard path is returned.
std::string getDefaultConfigFilePath(const ProviderEnvironment& environment) {
  const std::string path = ExpandPath("~/.veltra/config", environment.home_dir);
  if (FileExists(path)) return path;
  Debugf("The {} does not exist, will check env var {} for file path.", path, "VELTRA_CONFIG_FILE");
  auto value = environment.env ? environment.env("VELTRA_CONFIG_FILE") : std::nullopt;
  if (!value) {
    Debugf("The env var {} does not exist...", "VELTRA_CONFIG_FILE");
    return path;
  }
  const std::string named = ExpandPath(*value, environment.home_dir);
  if (FileExists(named)) return named;
  Debugf("The specified cfg file path in the env var {} does not exist: {}", "VELTRA_CONFIG_FILE", *value);
  return path;
}

std::shared_ptr<ConfigurationProvider> DefaultConfigProvider(const ProviderEnvironment& environment) {
  // Comes first because choosing the path below already writes debug lines.
  InitDiagnosticLogger();
  // The order is the precedence, and the first entry alone decides the authentication type. File
  // paths are settled here once, while their content is read again on each lookup.
  std::vector<std::shared_ptr<ConfigurationProvider>> chain{
      std::make_shared<fileConfigurationProvider>(getDefaultConfigFilePath(environment), "", "DEFAULT", environment),
      std::make_shared<fileConfigurationProvider>(ExpandPath("~/.corvexbmc/config", environment.home_dir), "", "DEFAULT",
                                                  environment),
      std::make_shared<environmentConfigurationProvider>("TF_VAR", "", environment),
  };
  // The lookup function is passed explicitly so that the last-resort region check uses the given
  // environment; left out, it would default to that of the process.
  auto provider = std::make_shared<composingConfigurationProvider>(std::move(chain), environment.env);
  Debugf("Configuration provided by: {}", provider->String());
  return provider;
}

}  // namespace common
