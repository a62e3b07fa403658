#include "agent/report.h"

#include "agent/agent.h"
#include "agent/common/clients/clients.h"
#include "agent/common/control/control.h"
#include "base/log.h"
#include "net/http.h"
#include "sdk/common/regions.h"

namespace agent {
namespace {

void cut(std::optional<std::string>& text, std::size_t limit) {
  if (text && text->size() > limit) text->resize(limit);
}

const std::string& orEmpty(const std::optional<std::string>& text) {
  static const std::string kEmpty;
  return text ? *text : kEmpty;
}

}  // namespace

void trimPluginInfo(std::vector<instanceagent::Plugin>& plugins) {
  for (auto& p : plugins) {
    cut(p.Status, kMaxStatusBytes);
    cut(p.Version, kMaxVersionBytes);
    cut(p.Message, kMaxMessageBytes);
  }
}

bool equal(const std::vector<instanceagent::Plugin>& cached, const std::vector<instanceagent::Plugin>& plugins) {
  if (cached.size() != plugins.size()) return false;
  for (std::size_t i = 0; i < cached.size(); ++i) {
    const auto& a = cached[i];
    const auto& b = plugins[i];
    if (a.Name == b.Name && a.Version == b.Version && a.Status == b.Status) continue;
    base::Logf("Comparing {}, {}, {} with {}, {}, {}. Fields differ\n", orEmpty(a.Name), orEmpty(a.Version),
               orEmpty(a.Status), orEmpty(b.Name), orEmpty(b.Version), orEmpty(b.Status));
    return false;
  }
  return true;
}

bool pluginInfoCache::canSkipUpload(const std::vector<instanceagent::Plugin>& plugins, base::Clock::Duration interval,
                                    base::Clock::WallTime now) const {
  if (lastStatus != 204 || !lastTime) return false;
  if (!equal(lastList, plugins)) return false;
  return now - *lastTime < interval;
}

// ---------------------------------------------------------------------------------------
// The agent's side: the kept client and the send.

struct Agent::SendResult {
  std::optional<net::Response> response;  // the answer, whenever one came
  std::optional<base::Error> error;
  // True only for a transport failure of the report's own exchange: not one of building the
  // client, nor of a token renewal on the way to signing it.
  bool exchangeTransportFailure = false;
};

base::Result<std::shared_ptr<instanceagent::PluginClient>> Agent::getPluginClient() {
  if (pluginClient && !clients::IMDSCacheExpired()) return pluginClient;
  auto built = clients::NewPluginClient(&getMetadataClient());
  if (!built) {
    base::Logf("failed to create plugin client: {}", built.error().message());
    return base::Fail(built.error());
  }
  // The replaced client goes once no report holds it any more.
  pluginClient = std::move(*built);
  return pluginClient;
}

Agent::SendResult Agent::sendToHost(const std::vector<instanceagent::Plugin>& plugins, const std::string& instanceId,
                                    const std::string& availabilityDomain, const std::string& compartmentId,
                                    const std::optional<std::string>& host) {
  SendResult out;
  // Building the client reads the metadata; the upload itself does not, and runs without the
  // lock, so checks and relaunches of plugins go on beside a slow upload.
  base::Result<std::shared_ptr<instanceagent::PluginClient>> client = base::Fail("no client");
  {
    std::lock_guard lk(metadataLock);
    client = getPluginClient();
  }
  if (!client) {
    base::Logf("could not initialize plugin client, {}", client.error().message());
    out.error = client.error();
    return out;
  }
  // The kept client: later reports use this host too, until the client is rebuilt.
  if (host) (*client)->Host = *host;
  instanceagent::UpdateAgentPluginDetailsRequest request;
  request.InstanceId = instanceId;
  request.AvailabilityDomain = availabilityDomain;
  request.CompartmentId = compartmentId;
  request.Details.Plugins = plugins;
  // No deadline and never cancelled: one attempt that runs to its end.
  common::Context ctx;
  ctx.clock = &clock();
  auto sent = (*client)->UpdateAgentPluginDetails(ctx, request);
  out.response = std::move(sent.Response.RawResponse);
  if (sent.Error) {
    out.error = sent.Error;
    // A token renewal on the way to signing fails with the renewal's own (wrapped) error;
    // only the exchange itself fails with a bare transport error.
    out.exchangeTransportFailure = !out.response && sent.Error->kind() == net::kTransportError;
  }
  return out;
}

Agent::SendResult Agent::sendPluginInfo(const std::vector<instanceagent::Plugin>& plugins) {
  std::string instanceId, availabilityDomain, compartmentId, region;
  {
    std::lock_guard lk(metadataLock);
    auto record = getMetadataClient().Get();
    if (!record) return SendResult{std::nullopt, record.error(), false};
    instanceId = (*record)->ID;
    availabilityDomain = (*record)->AvailabilityDomain;
    compartmentId = (*record)->CompartmentID;
    region = (*record)->Region;
  }
  // The random wait holds only the pass's own lock: plugins are checked and relaunched on
  // their own work meanwhile.

  if (report_delay_max_ > base::Clock::Duration::zero()) {
    control::FullJitterSleep(report_delay_max_, clock(), base::DefaultRandom(), stopping.get_token());
  }
  SendResult first = sendToHost(plugins, instanceId, availabilityDomain, compartmentId, std::nullopt);
  if (!first.exchangeTransportFailure) return first;
  base::Logf("{}\n", first.error->message());
  // The region comes from the metadata: it goes into a host name only as a region name.
  auto fallback = common::TemplateEndpoint(region, "iaas", "https://iaas.{region}.{secondLevelDomain}");
  if (!fallback) {
    base::Logf("no fall-back endpoint: {}", fallback.error().message());
    return first;
  }
  base::Logf("Falling back to {}\n", *fallback);
  return sendToHost(plugins, instanceId, availabilityDomain, compartmentId, *fallback);
}

ReportOutcome Agent::updatePluginInfo(std::vector<instanceagent::Plugin> plugins) {
  trimPluginInfo(plugins);
  const base::Clock::Duration interval = config.getPluginInfoUpdateInterval();
  ReportOutcome outcome;
  if (reportCache.canSkipUpload(plugins, interval, clock().Now())) {
    base::Logf("skipping updating plugin status as no plugin's status has changed");
    outcome.time = clock().Now();
    outcome.skipped = true;
  } else {
    std::optional<SendResult> sent;
    auto breaker = this->breaker("updatePluginInfo");
    circuitbreaker::Outcome result = breaker->Execute([&] {
      sent = sendPluginInfo(plugins);
      return circuitbreaker::Outcome{{}, sent->error};
    });
    outcome.time = clock().Now();
    // Sent means the request went out: an answer came or its own exchange failed on the way.
    // Without metadata, a client or a token, or with the breaker open, nothing was sent.
    outcome.notSent = !(sent && (sent->response || sent->exchangeTransportFailure));
    if (sent && sent->response) outcome.httpStatus = sent->response->status;
    if (!result.err && !(sent && sent->response)) result.err = base::Error("no answer to the report");
    if (result.err) {
      base::Logf("plugin status update err: {}", result.err->message());
      outcome.error = result.err->message();
    } else {
      const net::Response& answer = *sent->response;
      if (answer.status == 204) {
        base::Logf("plugin status updated");
      } else {
        // The answer's status line and headers; never the request, which carries credentials.
        base::Logf("plugin status update err:: {}", net::DumpResponse(answer, false));
      }
      reportCache.lastList = plugins;
      reportCache.lastStatus = answer.status;
      reportCache.lastTime = outcome.time;
    }
  }
  noteReportOutcome(outcome);
  return outcome;
}

}  // namespace agent
