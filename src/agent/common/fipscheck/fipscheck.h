// The start-up proof that the agent runs with FIPS-restricted cryptography: it counts the
// cryptographic glue functions in the agent's own executable (informative) and asks the TLS
// layer whether a client offering only a non-FIPS cipher suite could be served (decisive).
// A failed proof ends the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/random.h"
#include "base/result.h"

namespace fipscheck {

// A line logger: the agent log's formatted print in production.
using LineLogger = std::function<void(std::string_view line)>;

// How the check ends the process. Replaceable so that tests can watch the ending; after
// calling either, the check returns at once without doing anything else.
struct ProcessEnd {
  std::function<void(int status)> exit;                  // ends with an exit status
  std::function<void(const std::string& reason)> abort;  // ends abnormally
};
// exit: std::exit(status). abort: throws base::FatalError(reason), which the entry reports
// and turns into exit status 2.
ProcessEnd DefaultProcessEnd();

// The suite FIPS does not allow, offered alone by the test client.
inline constexpr uint16_t kTripleDesSuite = 0x000A;
inline constexpr std::string_view kTripleDesSuiteName = "TLS_RSA_WITH_3DES_EDE_CBC_SHA";
// The TLS layer's answer that proves the check.
inline constexpr std::string_view kNoCompatibleCipher =
    "client doesn't support any cipher suites compatible with the certificate";

// A described client hello.
struct ClientHelloInfo {
  std::vector<uint16_t> cipher_suites;
  uint16_t version = 0x0303;            // TLS 1.2
  std::vector<uint16_t> curves;         // supported groups
  std::vector<uint8_t> point_formats;
  std::vector<uint16_t> signature_schemes;  // omitted from the hello when empty
};
// The hello of the check: the 3DES suite, TLS 1.2, secp256r1, uncompressed points.
ClientHelloInfo TripleDesHello();
// The hello as a TLS handshake record, ready to feed to a server.
std::string BuildClientHello(const ClientHelloInfo& info, base::Random& random);

struct TestCertificate {
  std::string cert_pem;  // "CERTIFICATE"
  std::string key_pem;   // "RSA PRIVATE KEY" (PKCS #1)
};

struct Verdict {
  bool served = false;
  std::string cipher;   // standard name of the suite chosen, when served
  std::string refusal;  // why not, when not served; kNoCompatibleCipher for lack of a usable suite
};

// The TLS layer as the check sees it.
class TlsProbe {
 public:
  virtual ~TlsProbe() = default;
  // A fresh RSA key and a self-signed certificate for it (serial 1, nothing else), as PEM.
  // Error: the certificate could not be created.
  virtual base::Result<TestCertificate> CreateTestCertificate() = 0;
  // Whether a client sending `hello` could be served with `cert` under the TLS layer's
  // process-wide defaults.
  virtual Verdict CanServe(const ClientHelloInfo& hello, const TestCertificate& cert) = 0;
  // Whether the TLS layer's cryptography runs on a FIPS module (OpenSSL's FIPS provider
  // loaded and required), rather than on the library's default provider.
  virtual bool FipsModule() = 0;
};

// The success line when the 3DES client is refused and a FIPS module is in use.
inline constexpr std::string_view kFipsEnforcedLine =
    "FIPS-only cryptographic build in use: FIPS-only cryptography is enforced";
// The success line when the 3DES client is refused but no FIPS module is in use: the refusal
// proves the TLS layer's restriction, not a validated module.
inline constexpr std::string_view kTlsRestrictedLine =
    "TLS layer refused the non-FIPS cipher suite TLS_RSA_WITH_3DES_EDE_CBC_SHA; cryptography runs on the "
    "default provider, not a FIPS module";

// Key size of the test certificate. 2048 rather than 1024: the system TLS defaults refuse a
// 1024-bit certificate outright ("ee key too small"), which would hide the answer about the
// cipher suite that the check is after.
inline constexpr int kTestKeyBits = 2048;
// The real probe: OpenSSL through the crypto module, a server session over memory buffers.
std::unique_ptr<TlsProbe> NewOpenSslProbe(int key_bits = kTestKeyBits, base::Random& random = base::DefaultRandom());

// The sections of an ELF file that the check reads.
struct ElfFile {
  struct Section {
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t link = 0;
    uint64_t entsize = 0;
  };
  int fd = -1;  // not owned
  bool is64 = true;
  std::vector<Section> sections;
};
// Reads the header and section table of the ELF file open on `fd`.
base::Result<ElfFile> ParseElf(int fd);
// Number of static symbols (SHT_SYMTAB) whose names contain the glue prefix of the crypto
// module. Error "no symbol section" when the file has no static symbol table.
base::Result<int> countFipsModuleSymbols(const ElfFile& elf);

// Inspects the executable at `path`, open on `fd`, and logs what it found through `logf`.
// Error only when the file is not a readable ELF file.
base::Status CheckCompliance(std::string_view path, int fd, const LineLogger& logf);

// The TLS test: returns when the 3DES-only client is refused for lack of a usable suite,
// after logging kFipsEnforcedLine or, without a FIPS module, kTlsRestrictedLine; otherwise
// logs why and ends the process through `end`.
void AbortIfNotFipsOnly(TlsProbe& probe, const LineLogger& logf, const ProcessEnd& end);
void AbortIfNotFipsOnly();

struct CheckDeps {
  std::string self_exe;  // the running executable's link; GetSettings().self_exe by default
  LineLogger logf;
  TlsProbe* probe = nullptr;
  ProcessEnd end;
};
// The whole check; returns only when it passed.
void Compliant(const CheckDeps& deps);
// The whole check with the agent log, the settings' executable link, the OpenSSL probe and the
// real process endings.
void Compliant();

}  // namespace fipscheck
