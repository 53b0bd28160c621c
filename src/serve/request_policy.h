// What the local server makes of a request from its head alone — method,
// path and headers — before a byte of its body is read.
//
// The server answers only this machine's own page: the Host must name the
// loopback address or localhost with the server's port (a page of another
// site that rebinds its name to 127.0.0.1 sends its own name), a request
// a browser marks as sent by a page of another site (Sec-Fetch-Site:
// cross-site) is refused on every route, a bridge request from a page of
// another origin is refused, and every bridge request carries the token the
// server printed. No CORS header is ever granted, so a foreign page can
// neither read an answer nor send the token header. Only a command takes a
// body: any other request that comes with one is refused before a byte of
// it is read.
//
// Pure functions of their arguments; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/ui_files.h"

namespace zorvane {

// The largest request body a command takes (above any settings record or
// glob list a person writes); anything larger is refused with 413 before it
// is read.
inline constexpr std::uint64_t kMaxBodyBytes = 64ull << 20;

inline constexpr std::string_view kTokenHeader = "X-Zorvane-Token";

// 256 random bits from the operating system's generator, as 64 lower-case
// hex digits.
std::string new_token();

// The token comparison: constant time over the expected length, so how much
// of a guess was right never shows in the answer's timing.
bool token_matches(std::string_view expected, std::optional<std::string_view> given);

struct RequestHead {
  std::string_view method;
  std::string_view path;  // without the query
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> token;
  std::optional<std::string_view> content_type;  // the media type, without parameters
  // The declared body length; none when the body is chunked.
  std::optional<std::uint64_t> content_length;
  std::optional<std::string_view> fetch_site = std::nullopt;  // Sec-Fetch-Site
};

enum class Route {
  kFile,     // one of the embedded interface files
  kNoIcon,   // GET /favicon.ico: answered 204, the page has no icon file
  kInvoke,   // POST /api/invoke/NAME
  kEvents,   // GET /api/events
  kRefused,  // answered with `status` alone
};

struct Decision {
  Route route = Route::kRefused;
  int status = 0;  // kRefused: 403, 404, 405, 413 (also: a body where none is taken) or 415
  std::string_view command;    // kInvoke: NAME, as it appears in the path
  std::optional<UiFile> file;  // kFile
};

class RequestPolicy {
 public:
  RequestPolicy(std::string token, int port);

  Decision decide(const RequestHead& head) const;

  const std::string& token() const { return token_; }
  int port() const { return port_; }

 private:
  bool host_allowed(std::optional<std::string_view> host) const;
  bool origin_allowed(std::optional<std::string_view> origin) const;

  std::string token_;
  int port_;
  std::string loopback_host_;    // 127.0.0.1:PORT
  std::string localhost_host_;   // localhost:PORT
  std::string loopback_origin_;  // http://127.0.0.1:PORT
  std::string localhost_origin_;
};

}  // namespace zorvane
