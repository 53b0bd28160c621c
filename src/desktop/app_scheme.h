// The app scheme: the interface's files served to the web view from
// zorvane://app/, each with its MIME type and the Content-Security-Policy
// header (WebKit enforces it), never from the network or the disk.
//
// The scheme is registered as secure (the page is a secure context) and
// CORS-enabled; any other host, or a path that is not one of the files,
// answers "not found". GTK thread only.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <webkit2/webkit2.h>

namespace zorvane {

inline constexpr const char* kAppScheme = "zorvane";
inline constexpr const char* kAppHost = "app";
inline constexpr const char* kAppPageUri = "zorvane://app/index.html";
// What the page's location.origin reads.
inline constexpr const char* kAppOrigin = "zorvane://app";

struct SchemeFile {
  std::string_view mime;  // "text/html; charset=utf-8", …
  std::string_view content;
};

// A relative path ("index.html", "assets/index.js") to its file, or nothing.
using SchemeFiles = std::function<std::optional<SchemeFile>(std::string_view path)>;

// Registers the scheme on a web context before any page loads. The files must
// outlive the context (the embedded interface does).
void register_app_scheme(WebKitWebContext* context, SchemeFiles files);

// Whether a URI is on the app scheme's host.
bool is_app_uri(std::string_view uri);

}  // namespace zorvane
