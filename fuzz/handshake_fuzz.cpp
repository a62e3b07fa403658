// The handshake line a plugin prints: a line the agent accepts, printed again in the plugin's
// form, is accepted again with the same result.
#include "pluginkit/handshake.h"
#include "fuzz_util.h"
#include "pluginhost/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<int> offered = {1, 2};
  const std::vector<std::string> allowed = pluginkit::AllowedProtocols();
  auto h = pluginhost::ParseHandshakeLine(fuzz::Text(data, size), offered, allowed);
  if (!h) {
    FUZZ_CHECK(!h.error().message().empty(), "a refused line says why");
    return 0;
  }
  FUZZ_CHECK(h->network == "unix" || h->network == "tcp", "only the two networks are accepted");
  FUZZ_CHECK(h->protocol == "grpc", "only an allowed protocol is accepted");
  const std::string line = pluginkit::HandshakeLine(h->app_version, h->network, h->address, h->protocol);
  auto again = pluginhost::ParseHandshakeLine(line, offered, allowed);
  FUZZ_CHECK(again.has_value(), "a printed handshake line is accepted");
  FUZZ_CHECK(again->app_version == h->app_version && again->network == h->network && again->address == h->address &&
                 again->protocol == h->protocol,
             "a printed handshake line gives the same handshake");
  return 0;
}
