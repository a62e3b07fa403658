/*
 * Checks the mapping between typed fields and HTTP messages in both directions. On the request
 * side a RequestMarshaller is bound to a default request, takes path, query, header and body
 * fields one at a time, and the request is inspected after Finish. A field that cannot be sent is
 * refused by the call that adds it. The remaining tests cover the text forms of times and dates,
 * the range a WallTime can hold, and the reading of response headers and JSON bodies.
 */
#include "sdk/common/mapping.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/fake_clock.h"
#include "sdk/common/sdktime.h"

namespace common {
namespace {

using namespace std::chrono;

TEST(DefaultRequest, HeadersOfANewRequest) {
  // The expected Date header is the fake clock's starting instant, so changing that default breaks
  // this test.
  base::FakeClock clock;
  net::Request r = MakeDefaultHTTPRequest("GET", "/instanceagent/plugin/{instanceId}", clock);
  RequestMarshaller m(r, "GetInstanceAgentPluginRequest");
  ASSERT_TRUE(m.Path("InstanceId", "instanceId", std::string("ocid1.instance.x")).has_value());
  ASSERT_TRUE(m.Finish().has_value());
  EXPECT_EQ(r.target, "/instanceagent/plugin/ocid1.instance.x");
  EXPECT_EQ(r.headers.Get("Content-Length"), "0");
  EXPECT_EQ(r.headers.Get("Date"), "Wed, 01 May 2024 10:20:30 GMT");
  EXPECT_EQ(r.headers.Get("Hux-Client-Info"), "Velkit/27.0.0");
  EXPECT_EQ(r.headers.Get("Accept"), "*/*");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json") << "even without a body";
  EXPECT_TRUE(r.body.empty());
}

TEST(PathFields, TemplatesAppendingEncodingAndRefusals) {
  struct Case {
    std::string templ;
    std::optional<std::string> value;
    std::string expect;  // target, or the error text
    bool ok;
  };
  // A placeholder is replaced wherever it occurs, and a template without one gets the value
  // appended as a new segment. Encoding works on UTF-8 bytes, so é becomes %C3%A9, while = ; @ and
  // : stay as they are. Values that are "." or "..", or that contain a slash, are refused and not
  // escaped, because they would change which path the request addresses.
  const std::vector<Case> cases = {
      {"/a/{id}/b/{id}", "v1", "/a/v1/b/v1", true},
      {"/a", "v1", "/a/v1", true},
      {"/a/{id}", "x y", "/a/x%20y", true},
      {"/a/{id}", "é?#%", "/a/%C3%A9%3F%23%25", true},
      {"/a/{id}", "k=v;p@q:r", "/a/k=v;p@q:r", true},
      {"/a/{id}", "", "value cannot be empty for field Id in path", false},
      {"/a/{id}", std::nullopt, "can not marshal to path in request for field Id. Due to can not marshal a nil pointer", false},
      {"/a/{id}", "..", "value \"..\" cannot be used in path for field Id: it is not a single path segment", false},
      {"/a/{id}", ".", "value \".\" cannot be used in path for field Id: it is not a single path segment", false},
      {"/a/{id}", "/", "value \"/\" cannot be used in path for field Id: it is not a single path segment", false},
      {"/a/{id}", "x/../../admin", "value \"x/../../admin\" cannot be used in path for field Id: it is not a single path segment", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.templ + " " + c.value.value_or("<absent>"));
    net::Request r = MakeDefaultHTTPRequest("GET", c.templ);
    RequestMarshaller m(r, "R");
    auto st = m.Path("Id", "id", c.value);
    if (!c.ok) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.expect);
      // A refused field ends the case here, since there is no finished target to compare.
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().message();
    ASSERT_TRUE(m.Finish().has_value());
    EXPECT_EQ(r.target, c.expect);
  }
}

TEST(QueryFields, SortedFormEncodedListsAndOmissions) {
  net::Request r = MakeDefaultHTTPRequest("GET", "/plugins");
  RequestMarshaller m(r, "ListInstanceAgentPluginsRequest");
  // Added before availabilityDomain but expected after it, because parameters are sorted by name.
  // Query encoding turns the blank into +, unlike %20 in a path, and escapes & and = so that "c
  // 1&x=y" remains one value.
  ASSERT_TRUE(m.Query("CompartmentId", "compartmentId", std::string("c 1&x=y"), true).has_value());
  ASSERT_TRUE(m.Query("AvailabilityDomain", "availabilityDomain", std::string("AD:1"), true).has_value());
  ASSERT_TRUE(m.Query("Page", "page", std::nullopt, false).has_value());
  // An absent optional value and an empty one with omit_empty set both vanish from the target,
  // name included.
  ASSERT_TRUE(m.Query("Name", "name", std::string(""), false, /*omit_empty=*/true).has_value());
  // The CSV form joins the list into one parameter and its comma is encoded as %2C. The multi form
  // repeats the name and keeps the caller's order, so b stays ahead of a despite the sorting by
  // name.
  ASSERT_TRUE(m.QueryList("Status", "status", std::vector<std::string>{"RUNNING", "STOPPED"}, CollectionFormat::kCSV, false).has_value());
  ASSERT_TRUE(m.QueryList("Tag", "tag", std::vector<std::string>{"b", "a"}, CollectionFormat::kMulti, false).has_value());
  ASSERT_TRUE(m.Finish().has_value());
  EXPECT_EQ(r.target, "/plugins?availabilityDomain=AD%3A1&compartmentId=c+1%26x%3Dy&status=RUNNING%2CSTOPPED&tag=b&tag=a");

  net::Request r2 = MakeDefaultHTTPRequest("GET", "/plugins");
  RequestMarshaller m2(r2, "R");
  EXPECT_EQ(m2.Query("CompartmentId", "compartmentId", std::nullopt, true).error().message(),
            "marshaling request to a query requires not nil pointer for field: CompartmentId");
  EXPECT_EQ(m2.Query("X", "", std::string("v"), false).error().message(),
            "marshaling request to a query requires the 'name' tag for field: X ");
}

TEST(HeaderFields, CanonicalNamesRequestIdsAndErrors) {
  net::Request r = MakeDefaultHTTPRequest("PUT", "/p");
  RequestMarshaller m(r, "R");
  // Both of these values are absent, with different results: if-match is left out, whereas the
  // request id is filled with a generated one of 32 lower-case hex digits.
  ASSERT_TRUE(m.Header("HuxRequestId", "hux-request-id", std::nullopt, false).has_value());
  ASSERT_TRUE(m.Header("IfMatch", "if-match", std::nullopt, false).has_value());
  ASSERT_TRUE(m.Header("Etag", "x-etag", std::string("e1"), false).has_value());
  ASSERT_TRUE(m.Header("ContentType", "content-type", std::string("text/plain"), false).has_value());
  // The map key is appended to the prefix and the whole name is put in canonical case, so "meta-"
  // and "k-one" give Meta-K-One.
  ASSERT_TRUE(m.HeaderCollection("Meta", "meta-", std::map<std::string, std::string>{{"k-one", "1"}}, false).has_value());
  ASSERT_TRUE(m.Finish().has_value());
  // Get ignores case and would hide a wrongly cased name, so the spelling is checked on the raw
  // field list.
  std::vector<std::string> names;
  for (const auto& [n, v] : r.headers.fields()) names.push_back(n);
  EXPECT_NE(std::find(names.begin(), names.end(), "Hux-Request-Id"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "X-Etag"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Meta-K-One"), names.end());
  EXPECT_TRUE(std::regex_match(r.headers.Get("hux-request-id").value(), std::regex("[0-9a-f]{32}")));
  EXPECT_FALSE(r.headers.Has("if-match"));
  EXPECT_EQ(r.headers.Get("content-type"), "text/plain");

  net::Request r2 = MakeDefaultHTTPRequest("PUT", "/p");
  RequestMarshaller m2(r2, "R");
  EXPECT_EQ(m2.Header("Id", "x-id", std::nullopt, true).error().message(),
            "marshaling request to a header requires not nil pointer for field: Id");
  // Content-Length has to be a number; "12x" is refused when the field is added.
  EXPECT_FALSE(m2.Header("Len", "content-length", std::string("12x"), false).has_value());
}

TEST(JSONBody, BytesOfTheBody) {
  struct Case {
    nlohmann::json value;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {{{"plugins", {{{"name", "a"}, {"version", "1"}, {"status", "RUNNING"}}}}},
       R"({"plugins":[{"name":"a","status":"RUNNING","version":"1"}]})"},
      {{{"message", "a<b>&c"}}, R"({"message":"a\u003cb\u003e\u0026c"})"},
      {{{"m", std::string("ok\xff\xfe" "x")}}, R"({"m":"ok\ufffd\ufffdx"})"},
      {{{"m", "line\nbreak\ttab\x01 \xe2\x80\xa8 é"}}, "{\"m\":\"line\\nbreak\\ttab\\u0001 \\u2028 é\"}"},
      {{{"b", 1}, {"B", 2}, {"a", nullptr}}, R"({"B":2,"a":null,"b":1})"},
      {{{"f", 1.5}, {"g", 1e21}, {"h", 1e-7}, {"i", 123456789.0}, {"j", true}}, R"({"f":1.5,"g":1e+21,"h":1e-7,"i":123456789,"j":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    net::Request r = MakeDefaultHTTPRequest("PUT", "/p");
    RequestMarshaller m(r, "R");
    ASSERT_TRUE(m.JSONBody("Body", c.value).has_value());
    ASSERT_TRUE(m.Finish().has_value());
    EXPECT_EQ(r.body, c.expect);
    // The length counts bytes of the encoded body, after escaping, so é adds two.
    EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(c.expect.size()));
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  }
}

TEST(SDKTimeForms, PrintAndParse) {
  // The 120 ms are there to show that trailing zeros of the fraction are dropped, giving .12; a
  // whole second prints no fraction at all.
  const base::WallTime t = sys_days(2024y / 5 / 1) + 10h + 20min + 30s + 120ms;
  EXPECT_EQ(FormatSDKTime(SDKTime{t}), "2024-05-01T10:20:30.12Z");
  EXPECT_EQ(FormatSDKTime(SDKTime{sys_days(2024y / 5 / 1)}), "2024-05-01T00:00:00Z");
  EXPECT_EQ(FormatSDKDate(SDKDate{2024y / 5 / 1}), "2024-05-01");
  EXPECT_EQ(MarshalJSON(ToJSON(SDKTime{t})), "\"2024-05-01T10:20:30.12Z\"");

  // Despite its name the value is 15:04:05 UTC, the instant that the accepted spellings below must
  // reach, one of them half a second later.
  const base::WallTime noon = sys_days(2006y / 1 / 2) + 15h + 4min + 5s;
  struct Case {
    std::string header, value;
    std::optional<base::WallTime> expect;
  };
  // RFC 3339 is accepted for any of these headers, and offsets are converted: 22:04:05+07:00 is
  // 15:04:05 UTC. The older HTTP date forms are accepted for date and LastModified but refused for
  // x-time. February 30 fails although its layout is right.
  const std::vector<Case> cases = {
      {"Date", "2006-01-02T15:04:05.5Z", noon + 500ms},
      {"date", "2006-01-02T22:04:05+07:00", noon},
      {"Date", "Mon, 02 Jan 2006 15:04:05 GMT", noon},
      {"LastModified", "Mon,  2 Jan 2006 15:04:05 UTC", noon},
      {"date", "Monday, 02-Jan-06 15:04:05 GMT", noon},
      {"date", "Mon Jan  2 15:04:05 2006", noon},
      {"x-time", "2006-01-02T15:04:05Z", noon},
      {"x-time", "Mon, 02 Jan 2006 15:04:05 GMT", std::nullopt},
      {"date", "yesterday", std::nullopt},
      {"date", "2006-02-30T15:04:05Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + ": " + c.value);
    auto got = ParseHeaderTime(c.header, c.value);
    if (c.expect) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.expect);
    } else {
      ASSERT_FALSE(got.has_value());
      // Matching just the start of the message leaves the rest of the format list free to differ.
      EXPECT_TRUE(got.error().message().starts_with("Could not parse time: " + c.value + " with formats: [2006-01-02T15:04:05.999999999Z07:00"))
          << got.error().message();
    }
  }

  // JSON null yields the zero time instead of an error, and the string "null" does the same for a
  // date.
  EXPECT_TRUE(SDKTimeFromJSON(nullptr).value().IsZero());
  EXPECT_EQ(SDKTimeFromJSON("2006-01-02T15:04:05Z").value().Time, noon);
  EXPECT_TRUE(SDKDateFromJSON("null").value().IsZero());
  EXPECT_EQ(SDKDateFromJSON("2006-01-02").value(), (SDKDate{2006y / 1 / 2}));
  EXPECT_EQ(SDKDateFromJSON("02/01/2006").error().message(), "Could not parse time: 02/01/2006 with formats: [2006-01-02]");
}

// A WallTime counts nanoseconds in 64 bits; dates outside 1677-09-21 .. 2262-04-11 used to
// overflow that count (undefined behaviour, a wrong instant) instead of being refused.
TEST(SDKTimeForms, TimesBeyondTheClockRangeAreRefused) {
  // The limits fall inside a second, at about 00:12:43.145 and 23:47:16.855, so the rows use whole
  // seconds on either side. In the first and last rows the offset carries the UTC instant past
  // year 0 and year 9999, so the conversion must cope with years outside four digits.
  const std::vector<std::pair<std::string, bool>> rfc3339 = {
      {"0000-01-01T00:00:00+23:59", false},
      {"0001-01-01T00:00:00Z", false},
      {"1677-09-21T00:12:43Z", false},
      {"1677-09-21T00:12:45Z", true},
      {"2262-04-11T23:47:15.999999999Z", true},
      {"2262-04-11T23:47:17Z", false},
      {"9999-12-31T23:59:59.999999999-23:59", false},
  };
  for (const auto& [text, ok] : rfc3339) {
    SCOPED_TRACE(text);
    auto got = ParseRFC3339(text);
    ASSERT_EQ(got.has_value(), ok);
    if (ok) {
      EXPECT_EQ(ParseRFC3339(FormatSDKTime(SDKTime{*got})).value(), *got) << "prints and parses back";
    } else {
      EXPECT_EQ(got.error().message(), "parsing time \"" + text + "\": value out of range");
    }
  }
  // The range check has to hold for the other entry points too, the HTTP date form and JSON.
  EXPECT_FALSE(ParseHeaderTime("date", "Mon, 01 Jan 0001 00:00:00 GMT").has_value());
  EXPECT_FALSE(SDKTimeFromJSON("9999-12-31T23:59:59Z").has_value());
}

TEST(ResponseSide, HeadersCaseInsensitiveJSONAndEmptyBodies) {
  net::Response resp;
  resp.headers.Add("Hux-Request-Id", "r1");
  resp.headers.Add("Meta-A", "1");
  resp.headers.Add("meta-b", "2");
  resp.headers.Add("Empty", "");
  EXPECT_EQ(ResponseHeader(resp, "hux-request-id"), "r1");
  // A header that is present but empty reads the same as a missing one.
  EXPECT_EQ(ResponseHeader(resp, "Empty"), std::nullopt);
  EXPECT_EQ(ResponseHeader(resp, "Missing"), std::nullopt);
  // The prefix is matched without regard to case and removed, while the rest of the name keeps its
  // case: Meta-A gives A and meta-b gives b.
  EXPECT_EQ(ResponseHeaderCollection(resp, "meta-"), (std::map<std::string, std::string>{{"A", "1"}, {"b", "2"}}));

  EXPECT_FALSE(ParseJSONBody(resp).has_value()) << "an empty body is an error";
  resp.body = "{} x";
  EXPECT_FALSE(ParseJSONBody(resp).has_value()) << "trailing data";
  // The upper-case key shows that members are found regardless of case, and the number shows that
  // a non-string is refused, not converted.
  resp.body = R"({"NAME":"p","status":5})";
  auto doc = ParseJSONBody(resp);
  ASSERT_TRUE(doc.has_value());
  std::string name;
  ASSERT_TRUE(ReadJSONString(*doc, "name", name).has_value());
  EXPECT_EQ(name, "p");
  std::optional<std::string> status;
  EXPECT_FALSE(ReadJSONString(*doc, "status", status).has_value());
}

}  // namespace
}  // namespace common
