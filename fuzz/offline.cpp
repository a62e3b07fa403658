// Linked into every fuzz target. Name lookups are answered only for numeric addresses and
// "localhost", so no fuzzed input can make a target ask a name server; the standard log is
// still formatted but its lines are dropped, so a parser that logs does not flood the run.
#include <dlfcn.h>
#include <netdb.h>

#include <cstring>
#include <memory>

#include "base/log.h"

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (real == nullptr) return EAI_FAIL;
  struct addrinfo h {};
  if (hints != nullptr) h = *hints;
  if (node != nullptr && std::strcmp(node, "localhost") != 0) h.ai_flags |= AI_NUMERICHOST;
  return real(node, service, &h, res);
}

namespace {

class DropSink final : public base::LogSink {
 public:
  base::Status Write(std::string_view line) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  base::log::SetSink(std::make_shared<DropSink>());
  return 0;
}
