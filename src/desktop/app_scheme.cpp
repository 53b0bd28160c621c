/*
 * Connects WebKit's custom-scheme requests to a lookup function supplied by the caller.
 * Registration stores that function with the web context; each request then reaches answer(),
 * which checks the address, looks up the path and finishes the request with either an error or a
 * response carrying the security headers.
 */
#include "desktop/app_scheme.h"

#include <libsoup/soup.h>

#include <memory>
#include <string>

#include "common/ui_files.h"

namespace zorvane {

namespace {

constexpr std::string_view kAppPrefix = "zorvane://app/";

void answer(WebKitURISchemeRequest* request, gpointer data) {
  const auto& files = *static_cast<SchemeFiles*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<SchemeFile> file;
  // A foreign host leaves file empty and so shares the not-found answer with an unknown path.
  if (is_app_uri(uri)) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    file = files(path != nullptr ? path : "");
  }
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The content is static for the life of the program: no copy.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      file->content.data(), static_cast<gssize>(file->content.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->content.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  // A string_view need not end in a zero byte, which the C calls rely on, hence the string copies.
  const std::string mime(file->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  const std::string policy(kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops only the local references; WebKit holds its own for as long as it still reads the
  // stream.
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

bool is_app_uri(std::string_view uri) {
  return uri.starts_with(kAppPrefix);
}

void register_app_scheme(WebKitWebContext* context, SchemeFiles files) {
  // Requests arrive after this function has returned, so the lookup moves to the heap, and the
  // destroy callback deletes it when WebKit lets go of it.
  webkit_web_context_register_uri_scheme(
      context, kAppScheme, &answer, new SchemeFiles(std::move(files)),
      [](gpointer data) { delete static_cast<SchemeFiles*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
}

}  // namespace zorvane
