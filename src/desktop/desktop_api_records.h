// The records of one request to the hosted service and its reply: what the web application
// sends through `desktop_api_request`, what the JSON helpers build, what the request executor
// takes and gives back; and the reply of a native sign-in request.
//
// JSON forms (read strictly; members other than those listed are ignored):
//   DesktopApiRequest    {"url", "method", "headers": {name: value}, "body"?: body or null}
//                        or [url, method, headers, body-or-null]
//   DesktopRequestBody   {"kind": "text", "value"} | {"kind": "bytes", "bytes": [0..255]}
//                        | {"kind": "multipart", "fields": [field]}, or ["text", value] ...
//   DesktopMultipartField {"kind": "text", "name", "value"}
//                        | {"kind": "file", "name", "file_name", "content_type"?, "bytes"}
//   DesktopApiResponse   {"status", "headers", "body"}, written compact in that order
//
//   auto request = QS_TRY(desktop_api::DesktopApiRequest::read(args["request"]));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"
#include "desktop/desktop_api_checks.h"

namespace desktop_api {

struct MultipartText {
  std::string name;
  core::SecretString value;
};
struct MultipartFile {
  std::string name;
  std::string file_name;
  std::optional<std::string> content_type;
  core::SecretBytes bytes;
};
using DesktopMultipartField = std::variant<MultipartText, MultipartFile>;

struct BodyText {
  core::SecretString value;  // may carry a password (a sign-in through the bridge)
};
struct BodyBytes {
  core::SecretBytes bytes;
};
struct BodyMultipart {
  std::vector<DesktopMultipartField> fields;
};
using DesktopRequestBody = std::variant<BodyText, BodyBytes, BodyMultipart>;

struct DesktopApiRequest {
  std::string url;
  std::string method;
  std::map<std::string, std::string> headers;
  std::optional<DesktopRequestBody> body;

  [[nodiscard]] static core::Result<DesktopApiRequest> read(const core::json::Value& value);
};

[[nodiscard]] core::Result<DesktopRequestBody> read_request_body(const core::json::Value& value);
[[nodiscard]] core::Result<DesktopMultipartField> read_multipart_field(
    const core::json::Value& value);

struct DesktopApiResponse {
  std::uint16_t status = 0;
  HeaderList headers;  // unique lower-case names (response_headers)
  std::string body;

  core::json::Value to_json() const&;
  // The same, taking the body over rather than copying it (large answers).
  core::json::Value to_json() &&;
  // The compact JSON text of the reply.
  std::string to_text() const;
};

// The reply of a native sign-in request: the body as received (UTF-8, at most 64 KiB) and the
// session cookie pair the service issued with a completed sign-in, if any.
struct NativeOidcReply {
  core::SecretString body;
  std::optional<core::SecretString> cookie;

  // The body as one JSON value; "Organization sign-in response invalid." otherwise.
  [[nodiscard]] core::Result<core::json::Value> value() const;
};

}  // namespace desktop_api
