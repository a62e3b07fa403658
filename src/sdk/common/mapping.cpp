/*
 * Builds HTTP requests from record fields and reads values back out of responses. A
 * RequestMarshaller splits the template target into a path and a query map, and fields then fill
 * those two or go straight into the request's headers and body. Finish has to run last, since only
 * it writes the collected path and query back into the target. MarshalJSON is a hand-written
 * serializer, so the body's bytes follow the escaping and number rules set here. On the response
 * side, absent headers and members are ordinary results, while malformed JSON and wrong types come
 * back as errors.
 */
#include "sdk/common/mapping.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/goformat.h"
#include "sdk/common/client.h"
#include "sdk/common/log.h"
#include "sdk/common/util.h"

namespace common {

// The target is still the raw template; RequestMarshaller reads it from here and Finish replaces
// it. Content-Length "0" stands for a request without a body and is overwritten by JSONBody and
// BinaryBody.
net::Request MakeDefaultHTTPRequest(std::string method, std::string path, base::Clock& clock) {
  net::Request r;
  r.method = std::move(method);
  r.scheme = "https";
  r.target = std::move(path);
  r.headers.Set("Content-Length", "0");
  r.headers.Set("Date", base::FormatTime(clock.Now(), base::TimeLayout::kHTTPDate, true));
  r.headers.Set(CanonicalHeaderKey("hux-client-info"), fmt::format("{}/{}", kSDKName, kSDKVersion));
  r.headers.Set("Accept", "*/*");
  return r;
}

// Keeps a reference to the request, which must therefore outlive the marshaller. A template
// "/a/{id}?x=1&y" is split into the path "/a/{id}" and the query pairs x="1" and y="".
RequestMarshaller::RequestMarshaller(net::Request& request, std::string_view record_type_name)
    : request_(request), record_(record_type_name) {
  Debugf("Marshaling to Request: {}", record_);
  path_ = request_.target;
  if (size_t q = path_.find('?'); q != std::string::npos) {
    // A template that carries a query keeps its pairs.
    std::string_view qs = std::string_view(path_).substr(q + 1);
    while (!qs.empty()) {
      size_t amp = qs.find('&');
      std::string_view pair = qs.substr(0, amp);
      size_t eq = pair.find('=');
      // A key that occurs twice in the template keeps both values, in order. The text is stored as
      // written, without percent-decoding.
      query_[std::string(pair.substr(0, eq))].push_back(eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
      if (amp == std::string_view::npos) break;
      qs.remove_prefix(amp + 1);
    }
    path_.resize(q);
  }
}

base::Status RequestMarshaller::Path(std::string_view field, std::string_view name,
                                     const std::optional<std::string>& value) {
  if (!value) {
    return base::Fail(fmt::format("can not marshal to path in request for field {}. Due to {}", field,
                                  "can not marshal a nil pointer"));
  }
  if (value->empty()) return base::Fail(fmt::format("value cannot be empty for field {} in path", field));
  // A value that is a path element of its own would address another API path, which would
  // then be signed as valid.
  if (*value == "." || *value == ".." || value->find('/') != std::string::npos) {
    return base::Fail(fmt::format("value {} cannot be used in path for field {}: it is not a single path segment",
                                  base::Quote(*value), field));
  }
  const size_t open = path_.find('{');
  // Searching from open + 2 asks for at least one character between the braces, so "/a/{}" does
  // not count as a template. Once the placeholders are filled, a further path field is appended:
  // "/a/{id}" with id "7" becomes "/a/7", and a next value "b" makes it "/a/7/b".
  const bool templated = open != std::string::npos && path_.find('}', open + 2) != std::string::npos;
  if (templated) {
    if (name.empty()) {
      return base::Fail(fmt::format("marshaling request to path name and template requires a 'name' tag for field: {}", field));
    }
    // Doubled braces are literal braces to fmt, so the name "id" gives "{id}".
    const std::string placeholder = fmt::format("{{{}}}", name);
    size_t pos = 0;
    while ((pos = path_.find(placeholder, pos)) != std::string::npos) {
      path_.replace(pos, placeholder.size(), *value);
      // Continues behind the inserted text. A value that itself contains the placeholder would
      // otherwise be expanded again without end.
      pos += value->size();
    }
  } else {
    path_ += "/";
    path_ += *value;
  }
  return {};
}

base::Status RequestMarshaller::Query(std::string_view field, std::string_view name,
                                      const std::optional<std::string>& value, bool mandatory, bool omit_empty) {
  if (name.empty()) return base::Fail(fmt::format("marshaling request to a query requires the 'name' tag for field: {} ", field));
  if (!value) {
    if (mandatory) return base::Fail(fmt::format("marshaling request to a query requires not nil pointer for field: {}", field));
    Debugf("Query parameter value is not mandatory and is nil pointer in field: {}. Skipping query", field);
    return {};
  }
  // Tells an empty value from an absent one: without omit_empty, an empty string is still sent as
  // "name=".
  if (omit_empty && value->empty()) {
    Debugf("Omitting {}, is empty and omitEmpty tag is set", field);
    return {};
  }
  // Assignment replaces what the key held before, including a pair taken from the template.
  query_[std::string(name)] = {*value};
  return {};
}

base::Status RequestMarshaller::QueryList(std::string_view field, std::string_view name,
                                          const std::optional<std::vector<std::string>>& value,
                                          CollectionFormat format, bool mandatory, bool omit_empty) {
  if (name.empty()) return base::Fail(fmt::format("marshaling request to a query requires the 'name' tag for field: {} ", field));
  if (!value) {
    if (mandatory) return base::Fail(fmt::format("marshaling request to a query requires not nil pointer for field: {}", field));
    Debugf("Query parameter value is not mandatory and is nil pointer in field: {}. Skipping query", field);
    return {};
  }
  std::string joined;
  for (size_t i = 0; i < value->size(); ++i) {
    if (i > 0) joined += ',';
    joined += (*value)[i];
  }
  // The joined text is empty for an empty list and also for a list holding one empty string. Two
  // empty strings join to "," and are sent.
  if (omit_empty && joined.empty()) {
    Debugf("Omitting {}, is empty and omitEmpty tag is set", field);
    return {};
  }
  // kMulti adds one pair per element behind values the key already has; the other formats replace
  // the key with a single joined value. For k and the list a, b that is k=a and k=b against one k
  // whose value is "a,b".
  if (format == CollectionFormat::kMulti) {
    auto& slot = query_[std::string(name)];
    slot.insert(slot.end(), value->begin(), value->end());
  } else {
    query_[std::string(name)] = {joined};
  }
  return {};
}

base::Status RequestMarshaller::Header(std::string_view field, std::string_view name, std::optional<std::string> value,
                                       bool mandatory) {
  if (name.empty()) return base::Fail(fmt::format("marshaling request to a header requires the 'name' tag for field: {}", field));
  // Tested before an identifier is generated, so a mandatory request id that is absent is an error
  // and is not filled in.
  if (!value && mandatory) {
    return base::Fail(fmt::format("marshaling request to a header requires not nil pointer for field: {}", field));
  }
  if (!value && (name == "hux-request-id" || name == "hux-client-request-id")) {
    auto id = GenerateRequestID();
    if (id) {
      Debugf("add request id for header: {}, with value: {}", name, *id);
      value = *id;
    } else {
      // Failing to generate an identifier is not fatal: the value stays absent and the header is
      // skipped below.
      Debugf("unable to generate hux-request-id. {}", id.error().message());
    }
  }
  if (!value) {
    Debugf("Header value is not mandatory and is nil pointer in field: {}. Skipping header", field);
    return {};
  }
  // The whole text must be a decimal number that is not negative and fits int64_t. "12x" fails
  // because parsing stops before the end, and an empty value fails because there is no digit.
  if (EqualFold(name, "content-length")) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc() || p != value->data() + value->size() || n < 0) {
      return base::Fail(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", base::Quote(*value)));
    }
  }
  const std::string canonical = CanonicalHeaderKey(name);
  // These two headers may hold one value only, and MakeDefaultHTTPRequest has already set a
  // Content-Length, so they are replaced. Other headers are added, which lets several fields feed
  // the same name.
  if (EqualFold(name, "Content-Type") || EqualFold(name, "content-length")) {
    request_.headers.Set(canonical, std::move(*value));
  } else {
    request_.headers.Add(canonical, std::move(*value));
  }
  return {};
}

base::Status RequestMarshaller::HeaderCollection(std::string_view field, std::string_view prefix,
                                                 const std::optional<std::map<std::string, std::string>>& value,
                                                 bool mandatory) {
  if (prefix.empty()) {
    return base::Fail(fmt::format("marshaling request to a header requires the 'prefix' tag for field: {}", field));
  }
  if (!value) {
    if (mandatory) return base::Fail(fmt::format("marshaling request to a header requires not nil pointer for field: {}", field));
    return {};
  }
  // The prefix is joined to the key before the name is canonicalised: prefix "hux-meta-" and key
  // "color" give the name "hux-meta-color".
  for (const auto& [k, v] : *value) request_.headers.Set(CanonicalHeaderKey(std::string(prefix) + k), v);
  return {};
}

// Only logs and records the fact. The calling body method goes on to replace the body and its
// Content-Length, so the last body field wins.
void RequestMarshaller::BodyAlreadySet(std::string_view field) {
  if (body_set_) Logf("The body of the request is already set. Structure: {} will overwrite it\n", field);
  body_set_ = true;
}

base::Status RequestMarshaller::JSONBody(std::string_view field, const nlohmann::json& value) {
  BodyAlreadySet(field);
  std::string body = MarshalJSON(value);
  // Debugf alone would pass at debug level; the extra test keeps body contents out of the log
  // below verbose.
  if (LevelAtLeast(verboseLogging)) Debugf("Marshaled body is: {}\n", body);
  // Takes the size before the text is moved into the request below.
  request_.headers.Set("Content-Length", std::to_string(body.size()));
  request_.headers.Set("Content-Type", "application/json");
  request_.body = std::move(body);
  return {};
}

base::Status RequestMarshaller::BinaryBody(std::string_view field, std::string bytes) {
  BodyAlreadySet(field);
  request_.headers.Set("Content-Length", std::to_string(bytes.size()));
  // Unlike JSONBody, keeps a Content-Type that an earlier Header call chose.
  if (!request_.headers.Has("Content-Type")) request_.headers.Set("Content-Type", "application/octet-stream");
  request_.body = std::move(bytes);
  return {};
}

base::Status RequestMarshaller::Finish() {
  // Escaping waits until here because Path looks for literal braces, which have to stay unescaped
  // until the placeholders are filled.
  std::string target = PathEscape(path_);
  if (!query_.empty()) target += "?" + EncodeQuery(query_);
  request_.target = std::move(target);
  // Applies to requests without a body too, unless a field has already set the type.
  if (!request_.headers.Has("Content-Type")) request_.headers.Set("Content-Type", "application/json");
  return {};
}

// The map orders the keys, while the values of one key keep the order they were added in: b=[2]
// and a=[1,3] give "a=1&a=3&b=2". A key with an empty list writes nothing.
std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += QueryEscape(k);
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

// Picks plain or exponent notation by magnitude: zero and values from 1e-6 up to but not including
// 1e21 are written plain, the rest with an exponent. Called without a precision, std::to_chars
// gives the shortest digits that read back as the same double.
std::string FormatFloat(double v) {
  char buf[64];
  const double a = std::fabs(v);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, p);
  if (exp) {
    // "1e-07" -> "1e-7", as the JSON form writes exponents.
    size_t e = s.find('e');
    // std::to_chars pads the exponent to two digits. In "1e-07" the tail "e-07" is four characters
    // with '0' at e + 2, so that zero is dropped; "1e+21" has '2' there and stays as it is.
    if (e != std::string::npos && e + 3 < s.size() + 1 && s.size() - e == 4 && s[e + 2] == '0') s.erase(e + 2, 1);
  }
  return s;
}

namespace {

// Appends the text as a quoted JSON string. ASCII is handled byte by byte, longer UTF-8 sequences
// are checked and then copied unchanged, so the output is valid UTF-8 whatever the input holds.
void WriteString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; anything malformed is one U+FFFD per bad byte.
    size_t n = 0;
    uint32_t cp = 0;
    // The lead byte gives the sequence length and its first payload bits. A stray continuation
    // byte, or a lead byte of 0xF8 and above, leaves n at 0 and is treated as malformed.
    if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    }
    // The length is checked before the following bytes are read, so a sequence cut off at the end
    // of the text cannot read past it.
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      // Adds six payload bits per continuation byte: C3 A9 starts with 3, and 3 << 6 | 0x29 gives
      // 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // kMin is indexed by the sequence length and rejects overlong forms: C0 AF decodes to 0x2F,
      // below the two-byte minimum 0x80. Surrogates and values above 0x10FFFF are refused as well.
      if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
    }
    if (!ok) {
      out += "\\ufffd";
      // Moves on by one byte, not by n, so the bytes after a bad lead byte are examined afresh and
      // a valid character among them survives.
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Walks the value recursively and appends to one shared string, so nested values need no temporary
// copies.
void Write(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    // Kept apart from the signed case because values above the int64_t maximum would not survive
    // the conversion.
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case nlohmann::json::value_t::number_float: out += FormatFloat(v.get<double>()); break;
    case nlohmann::json::value_t::string: WriteString(out, v.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        Write(out, e);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann's object is a std::map: members come in ascending byte order.
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        WriteString(out, it.key());
        out += ':';
        Write(out, it.value());
      }
      out += '}';
      break;
    }
    // Reached by nlohmann's binary and discarded values, which have no JSON text form.
    default: out += "null"; break;
  }
}

}  // namespace

std::string MarshalJSON(const nlohmann::json& value) {
  std::string out;
  Write(out, value);
  return out;
}

std::optional<std::string> ResponseHeader(const net::Response& response, std::string_view name) {
  auto v = response.headers.Get(name);
  if (!v || v->empty()) {
    Debugf("Unmarshalling did not find header with name:{}", name);
    return std::nullopt;
  }
  return v;
}

std::map<std::string, std::string> ResponseHeaderCollection(const net::Response& response, std::string_view prefix) {
  std::map<std::string, std::string> out;
  const std::string p = ToLower(prefix);
  for (const auto& [name, value] : response.headers.fields()) {
    const std::string lower = ToLower(name);
    // The prefix is compared in lower case but cut from the original name, so the rest keeps its
    // case: with prefix "hux-meta-", "Hux-Meta-Color" is stored under "Color".
    if (lower.starts_with(p)) out.emplace(name.substr(p.size()), value);  // first value wins
  }
  IfDebug([&] {
    std::string text = "map[";
    // "map[" is four characters long, so a longer text means an entry is already there and a blank
    // is needed before the next.
    for (const auto& [k, v] : out) text += (text.size() > 4 ? " " : "") + k + ":" + v;
    Debugln("Marshalled header collection is:", text + "]");
  });
  return out;
}

base::Result<nlohmann::json> ParseJSONBody(const net::Response& response) {
  // Turns the library's exception into an error result, so malformed server data does not throw
  // into the caller.
  try {
    return nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
}

// The result points into the object and is valid only while that object lives unchanged. The
// case-insensitive pass runs in ascending key order, so among several candidates the lowest key by
// byte order wins.
const nlohmann::json* JSONMember(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  if (it != object.end()) return &*it;
  for (auto i = object.begin(); i != object.end(); ++i) {
    if (EqualFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

base::Status ReadJSONString(const nlohmann::json& object, std::string_view key, std::optional<std::string>& out) {
  const nlohmann::json* v = JSONMember(object, key);
  if (v == nullptr) return {};
  // An explicit null clears the optional, whereas an absent member leaves its earlier value in
  // place. The overload for plain strings cannot express null and leaves the text alone in both
  // cases.
  if (v->is_null()) {
    out.reset();
    return {};
  }
  if (!v->is_string()) return base::Fail(fmt::format("json: cannot read {} into the text field {}", v->type_name(), key));
  out = v->get<std::string>();
  return {};
}

base::Status ReadJSONString(const nlohmann::json& object, std::string_view key, std::string& out) {
  const nlohmann::json* v = JSONMember(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return base::Fail(fmt::format("json: cannot read {} into the text field {}", v->type_name(), key));
  out = v->get<std::string>();
  return {};
}

}  // namespace common
