// The interface, embedded: the three files the Vite build of ui/ produces
// (host page, one script, one style sheet), linked into the program so that
// an installed program needs nothing beside it. Both shells serve them — the
// desktop window from its app scheme, `zorvane-cli serve` over HTTP — with
// the same security headers.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace zorvane {

struct UiFile {
  std::string_view path;  // relative: "index.html", "assets/index.js", "assets/index.css"
  std::string_view mime;  // with charset for text
  std::string_view content;
};

// All embedded files.
std::span<const UiFile> ui_files();

// The file at a relative path ("" and "/" mean the host page; one leading
// '/' is ignored); nothing for any other path.
std::optional<UiFile> find_ui_file(std::string_view path);

// The Content-Security-Policy the page runs under in both shells: our own
// script and style sheet only (Element Plus sets inline styles), images from
// data URLs, requests to our own origin only, nothing from anywhere else.
// The file preview's frame is an `about:srcdoc` document with an empty
// sandbox; it inherits this policy.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; frame-src 'self'; "
    "child-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace zorvane
