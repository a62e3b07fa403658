// HTTP response mapping: an answer (status, headers, body) from the input. The body as JSON
// is written in the wire form and reads back as the same value; the service error built
// from any answer keeps its status and never fails.
//
// Input layout: two bytes of status (taken modulo 500, plus 100), then header lines
// "Name: value" up to an empty line, then the body.
#include "fuzz_util.h"
#include "net/http.h"
#include "sdk/common/client.h"
#include "sdk/common/mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  net::Response response;
  response.status = 100 + (data[0] << 8 | data[1]) % 500;
  response.status_line = "HTTP/1.1 " + std::to_string(response.status) + " Status";
  std::string_view rest = fuzz::Text(data + 2, size - 2);
  const size_t blank = rest.find("\n\n");
  std::string_view head = blank == std::string_view::npos ? std::string_view() : rest.substr(0, blank);
  response.body = std::string(blank == std::string_view::npos ? rest : rest.substr(blank + 2));
  while (!head.empty()) {
    const size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    response.headers.Add(std::string(line.substr(0, colon)), std::string(value));
  }

  (void)common::ResponseHeader(response, "hux-request-id");
  (void)common::ResponseHeader(response, "etag");
  (void)common::ResponseHeaderCollection(response, "hux-meta-");

  const common::servicefailure failure = common::newServiceFailureFromResponse(response);
  FUZZ_CHECK(failure.StatusCode == response.status, "the service error keeps the status");
  (void)failure.Error();
  (void)failure.AsError();

  auto body = common::ParseJSONBody(response);
  if (!body) return 0;
  std::optional<std::string> text;
  (void)common::ReadJSONString(*body, "message", text);
  const std::string wire = common::MarshalJSON(*body);
  net::Response again;
  again.body = wire;
  auto back = common::ParseJSONBody(again);
  FUZZ_CHECK(back.has_value(), "the wire form of a body parses");
  FUZZ_CHECK(*back == *body, "the wire form of a body reads back as the same value");
  // The reader takes "-0" as the integer 0, so the second writing may differ from the first
  // in such spellings only; from then on the wire form is fixed.
  const std::string rewire = common::MarshalJSON(*back);
  net::Response third;
  third.body = rewire;
  auto back2 = common::ParseJSONBody(third);
  FUZZ_CHECK(back2.has_value() && *back2 == *back, "the wire form reads back again");
  const std::string rewire2 = common::MarshalJSON(*back2);
  if (rewire2 != rewire) std::fprintf(stderr, "wire form changed:\n%s\n%s\n", rewire.c_str(), rewire2.c_str());
  FUZZ_CHECK(rewire2 == rewire, "the wire form is stable");
  return 0;
}
