/*
 * Serves the page's asset requests out of the packaged table: the request path is unescaped,
 * resolved to an asset, unpacked and handed to WebKit as an in-memory stream with its response
 * headers. An unresolved path and a failed unpack leave through the same error branch, so each
 * request is finished exactly once.
 */
#include <libsoup/soup.h>

#include <chrono>
#include <memory>

#include "framework/gobject_ptr.hpp"
#include "framework/main_window.hpp"
#include "util/log.hpp"

namespace pal::framework {

namespace {

constexpr const char* kLogTarget = "palisandrix::framework::assets";

}  // namespace

void answer_asset_request(WebKitURISchemeRequest* request, const PackagedContext& context) {
    static bool first = true;  // GTK thread only
    if (first) log::debug(kLogTarget, "First asset asked");
    first = false;
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    // "/a%20b.js" becomes "/a b.js"; a malformed escape such as "%zz", or an escaped NUL, yields
    // null, which is then looked up as the empty path.
    GCharPtr path(g_uri_unescape_string(raw_path ? raw_path : "", nullptr));
    const PackedAsset* asset = resolve_asset(*context.assets, path ? path.get() : "");
    auto began = std::chrono::steady_clock::now();
    // A null asset becomes a failed result here, so past the check below `asset` can be
    // dereferenced.
    Result<std::string> bytes = asset ? unpack(*asset) : fail(std::string("No page to answer with"));
    if (!bytes) {
        log::error(kLogTarget, "Cannot answer {}: {}", raw_path ? raw_path : "",
                   bytes.error().text());
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, bytes.error().text().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The body borrows this string's buffer instead of copying it, so the string must outlive this
    // call; the free function deletes it with the last reference to the bytes.
    auto* heap = new std::string(std::move(*bytes));
    GBytes* body = g_bytes_new_with_free_func(heap->data(), heap->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body));
    gint64 length = static_cast<gint64>(g_bytes_get_size(body));
    // The stream keeps its own reference, so only ours is dropped, after the length has been read.
    g_bytes_unref(body);

    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
    std::string type(content_type_for(asset->key));
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The policy governs a document and what it loads, so scripts, styles and images go out
    // without it.
    if (is_html(asset->key))
        soup_message_headers_append(headers, "Content-Security-Policy", context.content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
    log::debug(kLogTarget, "Served {} ({} bytes), answered in {} us", asset->key, length,
               std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count());
}

}  // namespace pal::framework
