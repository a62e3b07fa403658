/*
 * Checks at start-up that the TLS layer refuses a client offering only a 3DES suite, and ends the
 * process when that is not shown. Compliant resolves and opens the executable, has CheckCompliance
 * parse it and log a symbol count, then runs AbortIfNotFipsOnly. That function builds a test
 * certificate through the probe, feeds it a handmade client hello and judges the verdict. File
 * problems end through exit with status 1, while a failed TLS test ends through abort. A missing
 * symbol table is only logged and does not stop the TLS test.
 */
#include "agent/common/fipscheck/fipscheck.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/fileutil.h"
#include "base/goformat.h"
#include "base/log.h"
#include "base/settings.h"
#include "crypto/crypto.h"

namespace fipscheck {
namespace {

// Reads exactly `n` bytes at `off`; "unexpected EOF" when the file is shorter.
base::Status ReadAt(int fd, uint64_t off, void* buf, size_t n) {
  // A single pread may return fewer bytes than asked, so the loop advances the buffer and offset
  // until n reaches 0. An interrupted call is repeated. The descriptor's own file position is
  // never moved, so calls can come in any order.
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(fmt::format("read: {}", base::ErrnoText(errno)));
    if (r == 0) return base::Fail("unexpected EOF");
    p += r;
    off += static_cast<uint64_t>(r);
    n -= static_cast<size_t>(r);
  }
  return {};
}

void Put16(std::string& out, uint16_t v) {
  // TLS sends numbers with the high byte first: 0x000A becomes the bytes 00 0A. Put24 follows the
  // same order.
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
void Put24(std::string& out, size_t v) {
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

// Implements the probe on top of the crypto module. It keeps a reference to the random source,
// which must therefore outlive the probe.
class OpenSslProbe final : public TlsProbe {
 public:
  OpenSslProbe(int key_bits, base::Random& random) : key_bits_(key_bits), random_(random) {}

  base::Result<TestCertificate> CreateTestCertificate() override {
    auto key = crypto::kvfips_GenerateRsaKey(key_bits_);
    if (!key) return base::Fail(key.error());
    auto cert = crypto::kvfips_SelfSignedTestCertificatePem(*key);
    if (!cert) return base::Fail(cert.error());
    auto pem = crypto::kvfips_RsaPrivateKeyPkcs1Pem(*key);
    if (!pem) return base::Fail(pem.error());
    return TestCertificate{std::move(*cert), std::move(*pem)};
  }

  bool FipsModule() override { return crypto::kvfips_InitProviders().fips; }

  Verdict CanServe(const ClientHelloInfo& hello, const TestCertificate& cert) override {
    // The outcome falls into four cases: the call itself failed, the client was served, no suite
    // was shared, or the server refused for another reason. Only the third is given the text
    // kNoCompatibleCipher, which the caller compares against, so the other failures keep their own
    // text.
    auto r = crypto::kvfips_ServeClientHello(cert.cert_pem, cert.key_pem, BuildClientHello(hello, random_));
    Verdict v;
    if (!r) {
      v.refusal = r.error().message();
    } else if (r->served) {
      v.served = true;
      v.cipher = r->cipher;
    } else if (r->no_shared_cipher) {
      v.refusal = std::string(kNoCompatibleCipher);
    } else {
      v.refusal = r->error;
    }
    return v;
  }

 private:
  int key_bits_;
  base::Random& random_;
};

}  // namespace

ProcessEnd DefaultProcessEnd() {
  return ProcessEnd{
      [](int status) { std::exit(status); },
      [](const std::string& reason) { throw base::FatalError(reason); },
  };
}

ClientHelloInfo TripleDesHello() {
  ClientHelloInfo h;
  h.cipher_suites = {kTripleDesSuite};
  h.version = 0x0303;
  h.curves = {23};  // secp256r1
  h.point_formats = {0};  // uncompressed
  return h;
}

// Builds the message from the inside out, because each layer starts with the length of what it
// holds: first the extensions, then the body, the handshake header and last the record header. The
// list sizes are cast to 16 bits (8 bits for point formats), so the lists must be short enough to
// fit.
std::string BuildClientHello(const ClientHelloInfo& info, base::Random& random) {
  std::string ext;
  if (!info.curves.empty()) {
    Put16(ext, 0x000a);  // supported_groups
    // Two lengths are written: the extension's, which includes the 2-byte list length, and the
    // list's own in bytes. The single curve 23 gives 00 0A 00 04 00 02 00 17.
    Put16(ext, static_cast<uint16_t>(2 + 2 * info.curves.size()));
    Put16(ext, static_cast<uint16_t>(2 * info.curves.size()));
    for (uint16_t c : info.curves) Put16(ext, c);
  }
  if (!info.point_formats.empty()) {
    Put16(ext, 0x000b);  // ec_point_formats
    // This list has a one-byte count, so the extension length adds 1 rather than 2: the single
    // format 0 gives 00 0B 00 02 01 00.
    Put16(ext, static_cast<uint16_t>(1 + info.point_formats.size()));
    ext.push_back(static_cast<char>(info.point_formats.size()));
    for (uint8_t f : info.point_formats) ext.push_back(static_cast<char>(f));
  }
  if (!info.signature_schemes.empty()) {
    Put16(ext, 0x000d);  // signature_algorithms
    Put16(ext, static_cast<uint16_t>(2 + 2 * info.signature_schemes.size()));
    Put16(ext, static_cast<uint16_t>(2 * info.signature_schemes.size()));
    for (uint16_t s : info.signature_schemes) Put16(ext, s);
  }

  std::string body;
  Put16(body, info.version);
  // The client random is 32 bytes: four 64-bit draws, each split into 8 bytes with the lowest
  // first.
  for (int i = 0; i < 4; ++i) {
    uint64_t r = random.Uint64();
    for (int b = 0; b < 8; ++b) body.push_back(static_cast<char>((r >> (8 * b)) & 0xff));
  }
  body.push_back(0);  // no session id
  // The length is in bytes, two for each suite, so the lone 3DES suite is written as 00 02 00 0A.
  Put16(body, static_cast<uint16_t>(2 * info.cipher_suites.size()));
  for (uint16_t s : info.cipher_suites) Put16(body, s);
  body.push_back(1);  // one compression method: none
  body.push_back(0);
  Put16(body, static_cast<uint16_t>(ext.size()));
  body += ext;

  std::string handshake;
  handshake.push_back(1);  // client_hello
  // The length leaves out the 4 bytes of the handshake header itself. For TripleDesHello the
  // extensions take 14 bytes and the body 57, so 57 is written here and 61 in the record header,
  // and the whole record is 66 bytes.
  Put24(handshake, body.size());
  handshake += body;

  std::string record;
  record.push_back(0x16);  // handshake
  Put16(record, 0x0301);   // record layer version, as clients send it
  Put16(record, static_cast<uint16_t>(handshake.size()));
  record += handshake;
  return record;
}

std::unique_ptr<TlsProbe> NewOpenSslProbe(int key_bits, base::Random& random) {
  return std::make_unique<OpenSslProbe>(key_bits, random);
}

namespace {

// Reads the section headers of an ELF file whose class has the header layouts Ehdr and Shdr.
template <typename Ehdr, typename Shdr>
base::Status readSections(int fd, std::vector<ElfFile::Section>& out) {
  // The structs are filled straight from the file's bytes with no byte swapping; ParseElf has
  // already turned away files that are not little-endian.
  Ehdr eh;
  if (auto s = ReadAt(fd, 0, &eh, sizeof eh); !s) return s;
  // Each entry is read as one Shdr, so another entry size would put the fields in the wrong
  // places. A file with no section headers passes and leaves the list empty.
  if (eh.e_shnum > 0 && eh.e_shentsize != sizeof(Shdr)) return base::Fail("invalid section header entry size");
  for (uint16_t i = 0; i < eh.e_shnum; ++i) {
    Shdr sh;
    const uint64_t off = eh.e_shoff + static_cast<uint64_t>(i) * eh.e_shentsize;
    if (auto s = ReadAt(fd, off, &sh, sizeof sh); !s) return s;
    out.push_back({sh.sh_type, sh.sh_offset, sh.sh_size, sh.sh_link, sh.sh_entsize});
  }
  return {};
}

}  // namespace

base::Result<ElfFile> ParseElf(int fd) {
  unsigned char ident[EI_NIDENT];
  // Only the 4 magic bytes are read first, so a short file that is not ELF is reported by its bad
  // magic number. A file of fewer than 4 bytes gives "EOF" instead.
  if (auto s = ReadAt(fd, 0, ident, 4); !s) return base::Fail(s.error().message() == "unexpected EOF" ? base::Error("EOF") : s.error());
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    return base::Fail(base::Errorf("bad magic number [{} {} {} {}] in record at byte 0x0", ident[0], ident[1], ident[2],
                                   ident[3]));
  }
  if (auto s = ReadAt(fd, 0, ident, EI_NIDENT); !s) return base::Fail(s.error());
  if (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64) {
    return base::Fail(base::Errorf("unknown ELF class {} in record at byte 0x4", ident[EI_CLASS]));
  }
  if (ident[EI_DATA] != ELFDATA2LSB) {
    return base::Fail(base::Errorf("unsupported ELF data encoding {} in record at byte 0x5", ident[EI_DATA]));
  }
  ElfFile elf;
  // The descriptor is only borrowed: the caller must keep it open while countFipsModuleSymbols
  // reads through it, and close it afterwards.
  elf.fd = fd;
  elf.is64 = ident[EI_CLASS] == ELFCLASS64;
  const base::Status read = elf.is64 ? readSections<Elf64_Ehdr, Elf64_Shdr>(fd, elf.sections)
                                     : readSections<Elf32_Ehdr, Elf32_Shdr>(fd, elf.sections);
  if (!read) return base::Fail(read.error());
  return elf;
}

base::Result<int> countFipsModuleSymbols(const ElfFile& elf) {
  const ElfFile::Section* symtab = nullptr;
  for (const auto& s : elf.sections) {
    if (s.type == SHT_SYMTAB) {
      symtab = &s;
      break;
    }
  }
  if (symtab == nullptr) return base::Fail("no symbol section");
  // The symbol table's link field is the index of the section holding its names. It comes from the
  // file, so it is checked before it is used as an index.
  if (symtab->link >= elf.sections.size()) return base::Fail("invalid symbol table string section");
  const auto& strsec = elf.sections[symtab->link];
  // An entry is 24 bytes in a 64-bit file and 16 in a 32-bit one. The table's size must be a whole
  // number of them.
  const size_t entsize = elf.is64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
  if (symtab->size % entsize != 0) return base::Fail("length of symbol section is not a multiple of SymSize");

  std::string syms(symtab->size, '\0');
  std::string strs(strsec.size, '\0');
  if (auto s = ReadAt(elf.fd, symtab->offset, syms.data(), syms.size()); !s) return base::Fail(s.error());
  if (auto s = ReadAt(elf.fd, strsec.offset, strs.data(), strs.size()); !s) return base::Fail(s.error());

  int count = 0;
  // Entry 0 is the reserved null symbol.
  for (size_t off = entsize; off + entsize <= syms.size(); off += entsize) {
    uint32_t name = 0;
    std::memcpy(&name, syms.data() + off, sizeof name);  // st_name leads both layouts
    // A name is an offset into the string table. One at or past the end is skipped, and strnlen
    // stops at the table's end when a name has no terminating zero.
    if (name >= strs.size()) continue;
    std::string_view sym(strs.data() + name, strnlen(strs.data() + name, strs.size() - name));
    if (sym.find(crypto::kGluePrefix) != std::string_view::npos) ++count;
  }
  return count;
}

base::Status CheckCompliance(std::string_view path, int fd, const LineLogger& logf) {
  auto elf = ParseElf(fd);
  if (!elf) {
    return base::Fail(base::Wrap(fmt::format("could not parse {} as ELF executable", base::Quote(path)), elf.error()));
  }
  auto count = countFipsModuleSymbols(*elf);
  // A failed count is logged and the function still succeeds, because the count only informs. A
  // file that does not parse as ELF is the only error returned.
  if (!count) {
    const base::Error err = base::Wrap("could not read symbol table", count.error());
    logf(fmt::format("could not count BoringCrypto symbols in {}: {}. Likely the binary has been stripped of symbols.",
                     base::Quote(path), err.message()));
  } else if (*count > 0) {
    logf(fmt::format("found {} BoringCrypto symbols", *count));
  } else {
    logf("too few BoringCrypto symbols found. Likely the binary has been stripped of symbols.");
  }
  return {};
}

void AbortIfNotFipsOnly(TlsProbe& probe, const LineLogger& logf, const ProcessEnd& end) {
  auto cert = probe.CreateTestCertificate();
  // Without a certificate the test cannot be made, which counts as a failed proof. The return
  // after abort matters because a replaced abort may come back instead of throwing.
  if (!cert) {
    logf(cert.error().message());
    end.abort(cert.error().message());
    return;
  }
  const Verdict v = probe.CanServe(TripleDesHello(), *cert);
  if (v.served) {
    const std::string msg = fmt::format("cipher suite {} was allowed - we're not in FIPS mode!",
                                        v.cipher.empty() ? kTripleDesSuiteName : std::string_view(v.cipher));
    logf(msg);
    end.abort(msg);
    return;
  }
  // The refusal must match kNoCompatibleCipher exactly. Any other error, such as a rejected
  // certificate, says nothing about the cipher suite, so it cannot pass as proof.
  if (v.refusal != kNoCompatibleCipher) {
    const std::string msg = fmt::format("unable to verify fips mode, received other error: {}", v.refusal);
    logf(msg);
    end.abort(msg);
    return;
  }
  // Say only what was shown: the refusal proves the TLS layer's restriction; a FIPS module is
  // claimed only when one is loaded.
  logf(probe.FipsModule() ? kFipsEnforcedLine : kTlsRestrictedLine);
}

namespace {
// The line is passed as an argument rather than as the format, so braces in a path or error text
// are printed as they are.
void AgentLog(std::string_view line) { base::Logf("{}", line); }
}  // namespace

void AbortIfNotFipsOnly() {
  auto probe = NewOpenSslProbe();
  AbortIfNotFipsOnly(*probe, AgentLog, DefaultProcessEnd());
}

void Compliant(const CheckDeps& deps) {
  const std::string& link = deps.self_exe;
  char resolved[PATH_MAX];
  // The link is resolved first so that the file opened and the path shown in the log lines are the
  // real executable's.
  if (::realpath(link.c_str(), resolved) == nullptr) {
    const std::string err = base::SysError("lstat", link, errno).message();
    deps.logf(fmt::format("could not find target of {}: {}", base::Quote(link), base::Quote(err)));
    deps.end.exit(1);
    return;
  }
  const std::string path = resolved;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    deps.logf(fmt::format("could not open {} for FIPS compliance check: {}", base::Quote(path),
                          base::SysError("open", path, errno)));
    deps.end.exit(1);
    return;
  }
  // The descriptor is closed before the result is looked at, so the failure path does not leak it
  // when a replaced exit returns.
  auto checked = CheckCompliance(path, fd, deps.logf);
  ::close(fd);
  if (!checked) {
    deps.logf(fmt::format("FIPS compliance check failed: {}", checked.error().message()));
    deps.end.exit(1);
    return;
  }
  // Runs whatever the symbol count was, and comes last because it decides the outcome.
  AbortIfNotFipsOnly(*deps.probe, deps.logf, deps.end);
}

void Compliant() {
  crypto::kvfips_InitProviders();
  auto probe = NewOpenSslProbe();
  // CheckDeps holds a bare pointer to the probe. The local owner keeps it alive until the call
  // returns or throws.
  Compliant(CheckDeps{base::GetSettings().self_exe, AgentLog, probe.get(), DefaultProcessEnd()});
}

}  // namespace fipscheck
