#include "net/http.h"

#include <curl/curl.h>
#include <string.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "base/handle.h"

namespace vorna::net {
namespace {

// libcurl's global set-up is not safe to run on two threads at once; it runs once, on first use.
bool curl_ready() {
  static const bool ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  return ready;
}

using Easy = UniquePtr<CURL, curl_easy_cleanup>;

// A header list whose texts are wiped before they are freed: one of them carries the token.
void wipe_and_free(curl_slist* list) {
  for (curl_slist* item = list; item; item = item->next)
    if (item->data) explicit_bzero(item->data, strlen(item->data));
  curl_slist_free_all(list);
}
using HeaderList = UniquePtr<curl_slist, wipe_and_free>;

// The scheme `url` names, in lower case ("https"); empty when it names none (a relative address).
std::string scheme_of(std::string_view url) {
  std::string scheme;
  for (char c : url) {
    if (c == ':')
      return scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0])) ? "" : scheme;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return {};
}

std::string downgrade_text(std::string_view to) {
  return "refused a redirect from https to " + std::string(to.empty() ? "another scheme" : to);
}

// What the callbacks share with get(). They run on get()'s thread, inside curl_easy_perform.
struct Transfer {
  CURL* curl;
  BodyReceiver& receiver;
  std::stop_token stop;
  bool begun = false;
  bool secure = false;              // a request of this transfer went over https
  std::string redirect_scheme;      // the scheme of the last Location received, if it names one
  std::optional<GetError> failure;  // why a callback ended the transfer

  void header(std::string_view line) {
    constexpr std::string_view kName = "location:";
    if (line.size() < kName.size()) return;
    for (std::size_t i = 0; i < kName.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return;
    line.remove_prefix(kName.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    redirect_scheme = scheme_of(line);
  }

  // Each request, just before it is sent: once one went over https, every later one must too.
  bool request_allowed() {
    const char* url = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
    const std::string scheme = scheme_of(url ? url : "");
    if (secure && scheme != "https") return end(GetFailure::Client, downgrade_text(scheme));
    secure = secure || scheme == "https";
    return true;
  }

  bool end(GetFailure kind, std::string text) {
    failure = GetError{kind, std::move(text)};
    return false;
  }

  // False, with the reason kept, once a stop is asked for.
  bool going_on() {
    if (!stop.stop_requested()) return true;
    return end(GetFailure::Stopped, "the transfer was stopped");
  }

  // The final response has begun: hands its status and length to the receiver.
  bool begin() {
    begun = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> announced;
    if (length >= 0) announced = static_cast<std::uint64_t>(length);
    Status status = receiver.begin(static_cast<int>(code), announced);
    return status || end(GetFailure::Receiver, status.error());
  }

  bool take(std::string_view bytes) {
    if (!going_on()) return false;
    if (!begun && !begin()) return false;
    if (bytes.empty()) return true;
    Status status = receiver.piece(bytes);
    return status || end(GetFailure::Receiver, status.error());
  }

  // Runs one callback's work; what it throws ends the transfer as the receiver's failure.
  template <class F>
  bool guarded(F&& work) noexcept {
    bool go_on = false;
    if (auto thrown = catch_all([&] { go_on = work(); })) {
      failure = GetError{GetFailure::Receiver, std::move(*thrown)};
      return false;
    }
    return go_on;
  }
};

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  return t.guarded([&] { return t.take(std::string_view(data, bytes)); }) ? bytes
                                                                          : CURL_WRITEFUNC_ERROR;
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  return t.guarded([&] {
    t.header(std::string_view(data, bytes));
    return true;
  })
             ? bytes
             : 0;
}

int on_request(void* user, char*, char*, int, int) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  return t.guarded([&] { return t.request_allowed(); }) ? CURL_PREREQFUNC_OK
                                                        : CURL_PREREQFUNC_ABORT;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  return t.guarded([&] { return t.going_on(); }) ? 0 : 1;
}

// The client's own words for `code`: the detail it wrote, else the code's general text.
std::string client_text(CURLcode code, const char* detail) {
  if (detail && *detail) return detail;
  return curl_easy_strerror(code);
}

}  // namespace

std::expected<void, GetError> get(const GetRequest& request, BodyReceiver& receiver) {
  auto client_failure = [](std::string text) {
    return std::unexpected(GetError{GetFailure::Client, std::move(text)});
  };
  if (!curl_ready()) return client_failure("the HTTP client could not be set up");
  Easy easy(curl_easy_init());
  if (!easy) return client_failure("the HTTP client could not be built");
  CURL* curl = easy.get();

  HeaderList headers;
  if (!request.bearer.empty()) {
    std::string line = "Authorization: Bearer ";
    line.append(request.bearer);
    curl_slist* list = curl_slist_append(nullptr, line.c_str());
    explicit_bzero(line.data(), line.size());
    if (!list) return client_failure("the HTTP client could not build the request");
    headers.reset(list);
  }

  Transfer transfer{curl, receiver, request.stop};
  // From https a redirect may only lead to https: refused before it connects. From http it may go
  // on to https, and from there only to https (on_request).
  const bool from_https = scheme_of(request.url) == "https";
  char detail[CURL_ERROR_SIZE] = {};
  bool set = true;
  auto opt = [&](CURLoption option, auto value) {
    set = set && curl_easy_setopt(curl, option, value) == CURLE_OK;
  };
  opt(CURLOPT_ERRORBUFFER, detail);
  opt(CURLOPT_URL, request.url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_FOLLOWLOCATION, 1L);
  opt(CURLOPT_MAXREDIRS, 10L);
  opt(CURLOPT_REDIR_PROTOCOLS_STR, from_https ? "https" : "http,https");
  opt(CURLOPT_PREREQFUNCTION, &on_request);
  opt(CURLOPT_PREREQDATA, &transfer);
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, &transfer);
  if (!request.trust.empty()) opt(CURLOPT_CAINFO, request.trust.c_str());
  opt(CURLOPT_NOSIGNAL, 1L);  // pool threads must not take the process's signals
  // The same receive buffer curl's own command-line tool uses, rounded up: fewer, larger pieces.
  opt(CURLOPT_BUFFERSIZE, 128L * 1024);
  if (headers) opt(CURLOPT_HTTPHEADER, headers.get());
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  opt(CURLOPT_WRITEDATA, &transfer);
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, &on_progress);
  opt(CURLOPT_XFERINFODATA, &transfer);
  if (!set) return client_failure("the HTTP client could not build the request");

  CURLcode code = curl_easy_perform(curl);
  if (transfer.failure) return std::unexpected(std::move(*transfer.failure));
  if (code == CURLE_UNSUPPORTED_PROTOCOL && from_https) {
    // The address asked for is https, which the client takes: what it refused is a redirect.
    return client_failure(downgrade_text(transfer.redirect_scheme));
  }
  if (code != CURLE_OK) return client_failure(client_text(code, detail));
  // An empty body gives no piece: the response begins here.
  if (!transfer.begun && !transfer.guarded([&] { return transfer.begin(); }))
    return std::unexpected(std::move(*transfer.failure));
  return {};
}

}  // namespace vorna::net
