// The production construction of the instance client: a transport of its own for the
// link-local service.
#include "agent/veltra/instancemetadata/instancemetadata.h"

namespace instancemetadata {

std::unique_ptr<Client> NewClient() { return NewClient(Options::FromProcess()); }

namespace {

void withOwnTransport(Options& options) {
  if (!options.http) {
    net::TransportOptions t;
    t.timeout = std::chrono::seconds(10);  // the whole exchange: connect, headers and body
    t.allow_http = true;
    t.allow_https = false;  // the service speaks plain http only
    // Never a proxy: the marker word must not leave the host for anything but the service.
    t.proxy_from_environment = false;
    t.max_body_bytes = kMaxDocumentBytes;
    options.http = std::make_shared<net::HTTPClient>(t);
  }
}

}  // namespace

std::unique_ptr<Client> NewClient(Options options) {
  withOwnTransport(options);
  return std::make_unique<Client>(std::move(options));
}

std::unique_ptr<IdentityClient> NewIdentityClient() { return NewIdentityClient(Options::FromProcess()); }

std::unique_ptr<IdentityClient> NewIdentityClient(Options options) {
  withOwnTransport(options);
  return std::make_unique<IdentityClient>(std::move(options));
}

}  // namespace instancemetadata
