#include "agent/common/fipscheck/fipscheck.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/goformat.h"
#include "crypto/crypto.h"

namespace fipscheck {
namespace {

namespace fs = std::filesystem;

class ZeroRandom : public base::Random {
 public:
  void Seed(uint64_t) override {}
  uint64_t Uint64() override { return 0; }
};

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

TEST(BuildClientHello, TripleDesHelloOnTheWire) {
  ZeroRandom zero;
  const std::string want =
      "16" "0301" "003d"                         // handshake record, 61 bytes
      "01" "000039"                              // client_hello, 57 bytes
      "0303" + std::string(64, '0') +            // TLS 1.2, random
      "00"                                       // no session id
      "0002" "000a"                              // the 3DES suite alone
      "01" "00"                                  // null compression
      "000e"                                     // 14 bytes of extensions
      "000a" "0004" "0002" "0017"                // supported_groups: secp256r1
      "000b" "0002" "01" "00";                   // ec_point_formats: uncompressed
  EXPECT_EQ(Hex(BuildClientHello(TripleDesHello(), zero)), want);
}

// The real TLS layer of this machine. The same certificate and hello shape with a suite the
// layer does support is served, so the refusal of the 3DES hello is about the suite and not
// about the certificate or the hello.
TEST(OpenSslProbe, RefusesTripleDesButServesAnApprovedSuite) {
  auto probe = NewOpenSslProbe();
  auto cert = probe->CreateTestCertificate();
  ASSERT_TRUE(cert) << cert.error().message();
  EXPECT_TRUE(cert->cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(cert->key_pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));

  const Verdict refused = probe->CanServe(TripleDesHello(), *cert);
  EXPECT_FALSE(refused.served);
  EXPECT_EQ(refused.refusal, kNoCompatibleCipher);

  ClientHelloInfo approved = TripleDesHello();
  approved.cipher_suites = {0xC02F};        // ECDHE-RSA with AES-128-GCM and SHA-256
  approved.signature_schemes = {0x0804, 0x0401};  // rsa_pss_rsae_sha256, rsa_pkcs1_sha256
  const Verdict served = probe->CanServe(approved, *cert);
  EXPECT_TRUE(served.served) << served.refusal;
  EXPECT_EQ(served.cipher, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
}

// Why the test key is not 1024 bits: the default security level refuses such a certificate
// before any suite is considered, which the check would have to take as "other error".
TEST(OpenSslProbe, SmallKeyIsRefusedForTheKeyNotTheSuite) {
  auto probe = NewOpenSslProbe(1024);
  auto cert = probe->CreateTestCertificate();
  ASSERT_TRUE(cert) << cert.error().message();
  const Verdict v = probe->CanServe(TripleDesHello(), *cert);
  EXPECT_FALSE(v.served);
  EXPECT_NE(v.refusal, kNoCompatibleCipher);
  EXPECT_NE(v.refusal.find("ee key too small"), std::string::npos) << v.refusal;
}

class FakeProbe : public TlsProbe {
 public:
  std::optional<std::string> cert_error;
  Verdict verdict;
  std::vector<uint16_t> offered;
  bool fips_module = true;

  bool FipsModule() override { return fips_module; }
  base::Result<TestCertificate> CreateTestCertificate() override {
    if (cert_error) return base::Fail(*cert_error);
    return TestCertificate{"cert", "key"};
  }
  Verdict CanServe(const ClientHelloInfo& hello, const TestCertificate&) override {
    offered = hello.cipher_suites;
    return verdict;
  }
};

// What one run of the check did: its log lines and how it ended.
struct Observed {
  std::vector<std::string> lines;
  std::optional<int> exit_status;
  std::optional<std::string> abort_reason;

  LineLogger Logger() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  ProcessEnd End() {
    return ProcessEnd{[this](int s) { exit_status = s; }, [this](const std::string& r) { abort_reason = r; }};
  }
};

constexpr std::string_view kPassLine = "FIPS-only cryptographic build in use: FIPS-only cryptography is enforced";
constexpr std::string_view kDefaultProviderPassLine =
    "TLS layer refused the non-FIPS cipher suite TLS_RSA_WITH_3DES_EDE_CBC_SHA; cryptography runs on the default "
    "provider, not a FIPS module";

TEST(AbortIfNotFipsOnly, Outcomes) {
  struct Case {
    const char* label;
    std::optional<std::string> cert_error;
    Verdict verdict;
    std::string want_line;
    std::optional<std::string> want_abort;
    bool fips_module = true;
  };
  const std::vector<Case> cases = {
      {"refused for lack of a usable suite: passes", std::nullopt, {false, "", std::string(kNoCompatibleCipher)},
       std::string(kPassLine), std::nullopt},
      // The refusal proves the TLS restriction only; no FIPS module is claimed without one.
      {"refused on the default provider: passes, saying so", std::nullopt,
       {false, "", std::string(kNoCompatibleCipher)}, std::string(kDefaultProviderPassLine), std::nullopt, false},
      {"suite accepted on the default provider", std::nullopt, {true, "TLS_RSA_WITH_3DES_EDE_CBC_SHA", ""},
       "cipher suite TLS_RSA_WITH_3DES_EDE_CBC_SHA was allowed - we're not in FIPS mode!",
       "cipher suite TLS_RSA_WITH_3DES_EDE_CBC_SHA was allowed - we're not in FIPS mode!", false},
      {"suite accepted", std::nullopt, {true, "TLS_RSA_WITH_3DES_EDE_CBC_SHA", ""},
       "cipher suite TLS_RSA_WITH_3DES_EDE_CBC_SHA was allowed - we're not in FIPS mode!",
       "cipher suite TLS_RSA_WITH_3DES_EDE_CBC_SHA was allowed - we're not in FIPS mode!"},
      {"refused for another reason", std::nullopt, {false, "", "ee key too small"},
       "unable to verify fips mode, received other error: ee key too small",
       "unable to verify fips mode, received other error: ee key too small"},
      {"certificate cannot be created", "creating certificate: out of entropy", {}, "creating certificate: out of entropy",
       "creating certificate: out of entropy"},
  };
  for (const auto& c : cases) {
    FakeProbe probe;
    probe.cert_error = c.cert_error;
    probe.verdict = c.verdict;
    probe.fips_module = c.fips_module;
    Observed seen;
    AbortIfNotFipsOnly(probe, seen.Logger(), seen.End());
    EXPECT_EQ(seen.lines, std::vector<std::string>{c.want_line}) << c.label;
    EXPECT_EQ(seen.abort_reason, c.want_abort) << c.label;
    EXPECT_FALSE(seen.exit_status) << c.label;
    if (!c.cert_error) {
      EXPECT_EQ(probe.offered, std::vector<uint16_t>{kTripleDesSuite}) << c.label;
    }
  }
}

class CompliantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("fipscheck-{}", ::getpid());
    fs::create_directories(dir_);
    probe_.verdict.refusal = std::string(kNoCompatibleCipher);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Observed Run(const std::string& exe) {
    Observed seen;
    Compliant(CheckDeps{exe, seen.Logger(), &probe_, seen.End()});
    return seen;
  }
  static std::string SelfExe() { return fs::read_symlink("/proc/self/exe"); }
  static int NmCount(const std::string& exe) {
    std::string cmd = fmt::format("nm {} 2>/dev/null | grep -c kvfips_", exe);
    FILE* p = ::popen(cmd.c_str(), "r");
    int n = -1;
    if (p != nullptr) {
      if (std::fscanf(p, "%d", &n) != 1) n = -1;
      ::pclose(p);
    }
    return n;
  }

  fs::path dir_;
  FakeProbe probe_;
};

TEST_F(CompliantTest, CountsGlueSymbolsLikeNm) {
  const std::string exe = SelfExe();
  const int want = NmCount(exe);
  ASSERT_GT(want, 0) << "nm found no glue symbols in " << exe;
  // Through a symbolic link, as /proc/self/exe is one.
  const fs::path link = dir_ / "exe-link";
  fs::create_symlink(exe, link);
  Observed seen = Run(link);
  EXPECT_EQ(seen.lines, (std::vector<std::string>{fmt::format("found {} BoringCrypto symbols", want), std::string(kPassLine)}));
  EXPECT_FALSE(seen.exit_status);
  EXPECT_FALSE(seen.abort_reason);
}

TEST_F(CompliantTest, StrippedExecutableOnlyWarns) {
  const fs::path stripped = dir_ / "stripped";
  ASSERT_EQ(std::system(fmt::format("strip -o {} {}", stripped.string(), SelfExe()).c_str()), 0);
  Observed seen = Run(stripped);
  ASSERT_EQ(seen.lines.size(), 2u);
  EXPECT_EQ(seen.lines[0], fmt::format("could not count BoringCrypto symbols in {}: could not read symbol table: no "
                                       "symbol section. Likely the binary has been stripped of symbols.",
                                       base::Quote(stripped.string())));
  EXPECT_EQ(seen.lines[1], kPassLine);
  EXPECT_FALSE(seen.exit_status);
}

TEST_F(CompliantTest, ElfWithoutGlueWarns) {
  // A real executable of the system, built without our glue.
  Observed seen = Run("/bin/true");
  ASSERT_FALSE(seen.lines.empty());
  const bool warned = seen.lines[0] == "too few BoringCrypto symbols found. Likely the binary has been stripped of symbols." ||
                      seen.lines[0].starts_with("could not count BoringCrypto symbols in ");
  EXPECT_TRUE(warned) << seen.lines[0];
  EXPECT_FALSE(seen.exit_status);
}

TEST_F(CompliantTest, UnusableExecutableExitsWithStatusOne) {
  const fs::path text = dir_ / "script";
  std::ofstream(text) << "#!/bin/sh\n";
  const fs::path empty = dir_ / "empty";
  std::ofstream{empty};
  struct Case {
    std::string exe;
    std::string want;
  };
  const std::vector<Case> cases = {
      {(dir_ / "missing").string(),
       fmt::format("could not find target of {}: {}", base::Quote((dir_ / "missing").string()),
                   base::Quote(fmt::format("lstat {}: no such file or directory", (dir_ / "missing").string())))},
      {text.string(), fmt::format("FIPS compliance check failed: could not parse {} as ELF executable: bad magic number "
                                  "[35 33 47 98] in record at byte 0x0",
                                  base::Quote(text.string()))},
      {empty.string(),
       fmt::format("FIPS compliance check failed: could not parse {} as ELF executable: EOF", base::Quote(empty.string()))},
  };
  for (const auto& c : cases) {
    Observed seen = Run(c.exe);
    EXPECT_EQ(seen.lines, std::vector<std::string>{c.want}) << c.exe;
    EXPECT_EQ(seen.exit_status, 1) << c.exe;
    EXPECT_FALSE(seen.abort_reason) << c.exe;
  }
}

// A minimal little-endian ELF image of one class: a null section, a symbol table holding the
// null symbol and one symbol per name, and the symbol table's strings.
template <typename Ehdr, typename Shdr, typename Sym>
std::string TinyElf(unsigned char elf_class, const std::vector<std::string>& names) {
  std::string strtab(1, '\0');
  std::vector<Sym> syms(1);
  for (const std::string& n : names) {
    Sym sym{};
    sym.st_name = static_cast<uint32_t>(strtab.size());
    strtab += n;
    strtab.push_back('\0');
    syms.push_back(sym);
  }
  const size_t symoff = sizeof(Ehdr);
  const size_t symsize = syms.size() * sizeof(Sym);
  const size_t stroff = symoff + symsize;
  Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = elf_class;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_shoff = stroff + strtab.size();
  eh.e_shentsize = sizeof(Shdr);
  eh.e_shnum = 3;
  Shdr sh[3]{};
  sh[1].sh_type = SHT_SYMTAB;
  sh[1].sh_offset = symoff;
  sh[1].sh_size = symsize;
  sh[1].sh_link = 2;
  sh[1].sh_entsize = sizeof(Sym);
  sh[2].sh_type = SHT_STRTAB;
  sh[2].sh_offset = stroff;
  sh[2].sh_size = strtab.size();
  std::string out(reinterpret_cast<const char*>(&eh), sizeof eh);
  out.append(reinterpret_cast<const char*>(syms.data()), symsize);
  out += strtab;
  out.append(reinterpret_cast<const char*>(sh), sizeof sh);
  return out;
}

TEST(ParseElf, ReadsTheSectionsOfBothClasses) {
  const std::string glue(crypto::kGluePrefix);
  const std::vector<std::string> names = {"main", glue + "Sha256", "memcpy", glue + "GenerateRsaKey"};
  struct Case {
    bool is64;
    std::string image;
  };
  const std::vector<Case> cases = {
      {false, TinyElf<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(ELFCLASS32, names)},
      {true, TinyElf<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(ELFCLASS64, names)},
  };
  for (const Case& c : cases) {
    const int fd = ::memfd_create("tiny-elf", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, c.image.data(), c.image.size()), static_cast<ssize_t>(c.image.size()));
    auto elf = ParseElf(fd);
    ASSERT_TRUE(elf) << c.is64 << ": " << elf.error().message();
    EXPECT_EQ(elf->is64, c.is64);
    ASSERT_EQ(elf->sections.size(), 3u) << c.is64;
    EXPECT_EQ(elf->sections[1].type, static_cast<uint32_t>(SHT_SYMTAB)) << c.is64;
    EXPECT_EQ(elf->sections[1].link, 2u) << c.is64;
    auto count = countFipsModuleSymbols(*elf);
    ASSERT_TRUE(count) << c.is64 << ": " << count.error().message();
    EXPECT_EQ(*count, 2) << c.is64;
    ::close(fd);
  }
}

TEST(DefaultProcessEnd, ExitsOrRaisesAFatalError) {
  const ProcessEnd end = DefaultProcessEnd();
  EXPECT_EXIT(end.exit(1), ::testing::ExitedWithCode(1), "");
  try {
    end.abort("cipher suite X was allowed");
    ADD_FAILURE() << "abort returned";
  } catch (const base::FatalError& e) {
    EXPECT_EQ(e.error().message(), "cipher suite X was allowed");
  }
}

}  // namespace
}  // namespace fipscheck
