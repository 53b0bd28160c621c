#include "serve/request_policy.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <string>

namespace zorvane {

namespace {

constexpr std::string_view kInvokePrefix = "/api/invoke/";
constexpr std::string_view kEventsPath = "/api/events";

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Decision refused(int status) {
  return Decision{Route::kRefused, status, {}, std::nullopt};
}

}  // namespace

std::string new_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes available");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool token_matches(std::string_view expected, std::optional<std::string_view> given) {
  // The length is no secret (always 64 digits); the digits are.
  if (expected.empty() || !given || given->size() != expected.size()) return false;
  return CRYPTO_memcmp(expected.data(), given->data(), expected.size()) == 0;
}

RequestPolicy::RequestPolicy(std::string token, int port)
    : token_(std::move(token)),
      port_(port),
      loopback_host_("127.0.0.1:" + std::to_string(port)),
      localhost_host_("localhost:" + std::to_string(port)),
      loopback_origin_("http://" + loopback_host_),
      localhost_origin_("http://" + localhost_host_) {}

bool RequestPolicy::host_allowed(std::optional<std::string_view> host) const {
  return host && (*host == loopback_host_ || *host == localhost_host_);
}

bool RequestPolicy::origin_allowed(std::optional<std::string_view> origin) const {
  // Same-origin GETs and tools send none; a page of another site always
  // sends its own (an opaque one, such as a sandboxed frame's, as "null").
  return !origin || *origin == loopback_origin_ || *origin == localhost_origin_;
}

Decision RequestPolicy::decide(const RequestHead& head) const {
  if (!host_allowed(head.host)) return refused(403);
  // Sent by a page of another site: not even the interface's own files
  // (they would tell that Zorvane runs here, and where).
  if (head.fetch_site && ascii_iequal(*head.fetch_site, "cross-site")) return refused(403);
  const bool too_large = head.content_length && *head.content_length > kMaxBodyBytes;
  // A declared length of 0 is no body; a chunked one (no length) is.
  const bool has_body = !head.content_length || *head.content_length > 0;

  if (head.path.starts_with("/api/")) {
    if (!origin_allowed(head.origin)) return refused(403);
    if (!token_matches(token_, head.token)) return refused(403);
    if (head.path == kEventsPath) {
      if (head.method != "GET") return refused(405);
      if (has_body) return refused(413);
      return Decision{Route::kEvents, 0, {}, std::nullopt};
    }
    if (!head.path.starts_with(kInvokePrefix)) return refused(404);
    const std::string_view command = head.path.substr(kInvokePrefix.size());
    if (command.empty() || command.find('/') != std::string_view::npos) return refused(404);
    if (head.method != "POST") return refused(405);
    if (!head.content_type || !ascii_iequal(*head.content_type, "application/json")) {
      return refused(415);
    }
    if (too_large) return refused(413);
    return Decision{Route::kInvoke, 0, command, std::nullopt};
  }

  // The interface's own files hold no data and need no token.
  if (head.method != "GET" && head.method != "HEAD") return refused(405);
  if (has_body) return refused(413);
  if (head.path == "/favicon.ico") return Decision{Route::kNoIcon, 0, {}, std::nullopt};
  auto file = find_ui_file(head.path);
  if (!file) return refused(404);
  return Decision{Route::kFile, 0, {}, file};
}

}  // namespace zorvane
