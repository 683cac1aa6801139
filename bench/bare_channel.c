// The page channel's floor: a bare WebKitGTK program with no shell code. A page on bare://localhost
// fetches POSTs from echo://localhost, whose handler reads the whole body and answers a fixed JSON
// body: first CALLS small JSON calls one after the other, then BIG calls with a 1 MiB byte body.
// The handler notes when each call arrives (the page's own clock is too coarse): the time between
// two arrivals is one whole round trip. The intervals, in milliseconds, go to standard output as
// one JSON object {"json": [...], "big": [...]}. Needs a display.
//   bare_channel CALLS BIG
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static int calls, big_calls;
static GArray* json_arrivals;  // gint64 microseconds
static GArray* big_arrivals;

static void print_intervals(const char* name, GArray* arrivals, const char* after) {
  printf("\"%s\": [", name);
  for (guint i = 1; i < arrivals->len; i++)
    printf("%s%.4f", i > 1 ? "," : "",
           (double)(g_array_index(arrivals, gint64, i) - g_array_index(arrivals, gint64, i - 1)) /
               1000.0);
  printf("]%s", after);
}

static void answer(WebKitURISchemeRequest* request, const char* type, const char* body) {
  GInputStream* stream = g_memory_input_stream_new_from_data(body, (gssize)strlen(body), NULL);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)strlen(body));
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "bare://localhost");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// echo://localhost/<anything>: the body read whole, a fixed answer. /done carries the results.
static void serve_echo(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  gint64 now = g_get_monotonic_time();
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (g_str_equal(path, "/json")) g_array_append_val(json_arrivals, now);
  if (g_str_equal(path, "/big")) g_array_append_val(big_arrivals, now);
  GByteArray* body = g_byte_array_new();
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (stream) {
    guint8 buf[64 * 1024];
    gssize n;
    while ((n = g_input_stream_read(stream, buf, sizeof buf, NULL, NULL)) > 0)
      g_byte_array_append(body, buf, (guint)n);
    g_object_unref(stream);
  }
  if (g_str_equal(path, "/done")) {
    printf("{");
    print_intervals("json", json_arrivals, ",");
    print_intervals("big", big_arrivals, "}\n");
    fflush(stdout);
    gtk_main_quit();
  }
  g_byte_array_unref(body);
  answer(request, "application/json", "{\"ok\":true}");
}

static void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  gchar* page = g_strdup_printf(
      "<!doctype html><title>bare</title><script>(async () => {"
      " const post = async (path, type, body) => {"
      "  const r = await fetch('echo://localhost/' + path,"
      "   {method: 'POST', headers: {'Content-Type': type}, body});"
      "  return JSON.parse(await r.text()); };"
      " for (let i = 0; i < %d; i++)"
      "  await post('json', 'application/json', JSON.stringify({i, s: 'payload'}));"
      " const bytes = new Uint8Array(1 << 20);"
      " for (let i = 0; i < %d; i++) await post('big', 'application/octet-stream', bytes);"
      " await post('done', 'application/json', '{}');"
      "})();</script>",
      calls, big_calls);
  GInputStream* stream = g_memory_input_stream_new_from_data(page, (gssize)strlen(page), g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)strlen(page), "text/html");
  g_object_unref(stream);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: bare_channel CALLS BIG\n");
    return 2;
  }
  calls = atoi(argv[1]);
  big_calls = atoi(argv[2]);
  json_arrivals = g_array_new(FALSE, FALSE, sizeof(gint64));
  big_arrivals = g_array_new(FALSE, FALSE, sizeof(gint64));
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", serve_page, NULL, NULL);
  webkit_web_context_register_uri_scheme(context, "echo", serve_echo, NULL, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const char* schemes[] = {"bare", "echo"};
  for (int i = 0; i < 2; i++) {
    webkit_security_manager_register_uri_scheme_as_secure(security, schemes[i]);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, schemes[i]);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/");
  gtk_main();
  return 0;
}
