#include "desktop/http.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>

#include "core/ascii.h"

namespace desktop_http {

namespace {

using core::ascii::iequals;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Header lists may carry the session cookie: wipe every line before libcurl frees it.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() {
    for (curl_slist* item = list; item; item = item->next)
      core::secure_zero(item->data, std::strlen(item->data));
    curl_slist_free_all(list);
  }
  bool append(std::string_view line) {
    core::SecretString text(line.begin(), line.end());
    curl_slist* next = curl_slist_append(list, text.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// A form part read straight from the caller's buffer, so libcurl keeps no copy of it.
struct PartSource {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;

  static size_t read(char* buffer, size_t size, size_t items, void* arg) {
    auto* self = static_cast<PartSource*>(arg);
    const std::size_t n = std::min(size * items, self->data.size() - self->pos);
    std::memcpy(buffer, self->data.data() + self->pos, n);
    self->pos += n;
    return n;
  }
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* self = static_cast<PartSource*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > self->data.size())
      return CURL_SEEKFUNC_CANTSEEK;
    self->pos = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

// The quoting browsers use inside Content-Disposition parameters.
std::string form_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::optional<Address> address(CURL* easy, CURLINFO ip_info, CURLINFO port_info) {
  char* ip = nullptr;
  long port = 0;
  if (curl_easy_getinfo(easy, ip_info, &ip) != CURLE_OK || !ip || !*ip) return std::nullopt;
  if (curl_easy_getinfo(easy, port_info, &port) != CURLE_OK || port < 0 || port > 65535)
    return std::nullopt;
  return Address{.ip = ip, .port = static_cast<std::uint16_t>(port)};
}

struct Exchange {
  Handler& handler;
  CURL* easy;
  const Request* request = nullptr;
  std::optional<std::string> refusal;
  int starts = 0;       // request starts libcurl made (each one calls on_prereq)
  bool resent = false;  // libcurl was about to send the request a second time
  Head head;
  bool head_done = false;
  bool stopped = false;
  // An exception from a handler must not unwind through libcurl: it is carried across and
  // rethrown once the exchange has ended.
  std::exception_ptr failure;

  template <class F>
  Step guarded(F&& call) {
    try {
      return call();
    } catch (...) {
      failure = std::current_exception();
      return Step::stop;
    }
  }

  static size_t on_header(char* buffer, size_t size, size_t items, void* arg) {
    auto* self = static_cast<Exchange*>(arg);
    const std::size_t length = size * items;
    if (self->head_done) return length;  // trailers
    const HeadLine kind = read_head_line(self->head, std::string_view(buffer, length));
    if (kind == HeadLine::end) {
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code < 200) {  // an interim response; the real head follows
        self->head = Head{};
        return length;
      }
      self->head.status = static_cast<std::uint16_t>(code);
      self->head.content_length = declared_length(self->head);
      self->head.local = address(self->easy, CURLINFO_LOCAL_IP, CURLINFO_LOCAL_PORT);
      self->head.peer = address(self->easy, CURLINFO_PRIMARY_IP, CURLINFO_PRIMARY_PORT);
      self->head_done = true;
      if (self->guarded([&] { return self->handler.on_head(self->head); }) == Step::stop) {
        self->stopped = true;
        return 0;
      }
      return length;
    }
    return length;
  }

  // Called by libcurl after the connection is made and before each start of the request. A
  // second start is libcurl's own re-send after the first connection died (a reused one closed
  // before any answer byte, or failed while the request was written): it is refused here, before
  // a byte of it leaves. With a hook every exchange has a connection of its own, so the hook runs
  // once per opened connection.
  static int on_prereq(void* arg, char* peer_ip, char* local_ip, int peer_port, int local_port) {
    auto* self = static_cast<Exchange*>(arg);
    if (++self->starts > 1) {
      self->resent = true;
      return CURL_PREREQFUNC_ABORT;
    }
    if (!self->request->on_connection) return CURL_PREREQFUNC_OK;
    const Connection connection{
        .local = {.ip = local_ip ? local_ip : "", .port = static_cast<std::uint16_t>(local_port)},
        .peer = {.ip = peer_ip ? peer_ip : "", .port = static_cast<std::uint16_t>(peer_port)}};
    try {
      auto verdict = self->request->on_connection(connection);
      if (verdict) return CURL_PREREQFUNC_OK;
      self->refusal = std::move(verdict).error();
    } catch (...) {
      self->failure = std::current_exception();
      self->refusal = std::string();
    }
    return CURL_PREREQFUNC_ABORT;
  }

  static size_t on_body(char* buffer, size_t size, size_t items, void* arg) {
    auto* self = static_cast<Exchange*>(arg);
    const std::size_t length = size * items;
    if (self->stopped) return 0;
    const std::span<const std::uint8_t> chunk(reinterpret_cast<const std::uint8_t*>(buffer),
                                              length);
    if (self->guarded([&] { return self->handler.on_data(chunk); }) == Step::stop) {
      self->stopped = true;
      return 0;
    }
    return length;
  }
};

struct EasyHandle {
  CURL* easy = curl_easy_init();
  curl_mime* mime = nullptr;
  ~EasyHandle() {
    curl_easy_cleanup(easy);
    curl_mime_free(mime);  // after the handle: the handle may still point at it
  }
};

struct MultiHandle {
  CURLM* multi = curl_multi_init();
  CURL* attached = nullptr;
  ~MultiHandle() {
    if (attached) curl_multi_remove_handle(multi, attached);
    curl_multi_cleanup(multi);
  }
};

constexpr char kEmpty[] = "";

// libcurl 7.88 sets keep-alive idle and interval but not the probe count; the count and a user
// timeout of the same total (which also covers a request the vanished peer never acknowledged)
// are set on each new socket here.
struct KeepAlive {
  int probes = 3;
  unsigned user_timeout_ms = 0;

  static int on_socket(void* arg, curl_socket_t fd, curlsocktype purpose) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
    const auto* self = static_cast<const KeepAlive*>(arg);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &self->probes, sizeof self->probes);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &self->user_timeout_ms,
                       sizeof self->user_timeout_ms);
    return CURL_SOCKOPT_OK;
  }
};

}  // namespace

std::optional<std::uint64_t> declared_length(const Head& head) {
  if (!head.values("transfer-encoding").empty()) return std::nullopt;
  std::optional<std::uint64_t> length;
  for (auto value : head.values("content-length")) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || value.empty())
      return std::nullopt;
    if (length && *length != n) return std::nullopt;
    length = n;
  }
  return length;
}

HeadLine read_head_line(Head& head, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    head = Head{};
    return HeadLine::status;
  }
  if (line.empty()) return HeadLine::end;
  if (line.front() == ' ' || line.front() == '\t') return HeadLine::skipped;  // obsolete folding
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return HeadLine::skipped;
  head.headers.emplace_back(std::string(line.substr(0, colon)),
                            std::string(trim_ows(line.substr(colon + 1))));
  return HeadLine::header;
}

std::vector<std::string_view> Head::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) out.emplace_back(value);
  return out;
}

struct Client::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* arg) {
    static_cast<Shared*>(arg)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* arg) {
    static_cast<Shared*>(arg)->locks[data].unlock();
  }
};

core::Result<std::shared_ptr<Client>> Client::create(Options options) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return core::fail(curl_easy_strerror(global));
  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  if (!shared->share) return core::fail("The HTTP client could not be created.");
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::shared_ptr<Client>(new Client(std::move(shared), std::move(options)));
}

Client::Client(std::unique_ptr<Shared> shared, Options options)
    : shared_(std::move(shared)), options_(std::move(options)) {}

Client::~Client() = default;

Result Client::perform(const Request& request, Handler& handler,
                       const core::CancelFlag* cancel) const {
  EasyHandle handle;
  if (!handle.easy) return {Outcome::failed_to_send, "The HTTP request could not be created."};
  CURL* easy = handle.easy;
  Exchange exchange{handler, easy, &request};
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  const long idle = std::max<long>(1, static_cast<long>(options_.keepalive_idle.count()));
  const long interval = std::max<long>(1, static_cast<long>(options_.keepalive_interval.count()));
  KeepAlive keepalive{.probes = std::max(1, options_.keepalive_probes)};
  keepalive.user_timeout_ms = static_cast<unsigned>((idle + interval * keepalive.probes) * 1000);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, idle);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, interval);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &KeepAlive::on_socket);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &keepalive);
  if (request.time_limit)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit->count()));
  if (request.connect_limit)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_limit->count()));
  if (request.read_idle_limit) {
    // Fewer than one byte per second for the whole span ends the exchange.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<std::int64_t>(1, request.read_idle_limit->count())));
  }
  if (!request.use_proxy) curl_easy_setopt(easy, CURLOPT_PROXY, kEmpty);
  if (request.http1_only) curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (request.user_agent) curl_easy_setopt(easy, CURLOPT_USERAGENT, request.user_agent->c_str());
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Exchange::on_prereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &exchange);
  if (request.fresh_connection || request.on_connection) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }

  HeaderList connect_to;
#ifdef QUILLSPAN_TEST_SEAMS
  for (const auto& entry : options_.connect_to) connect_to.append(entry);
  if (connect_to.list) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to.list);
  // A stand-in's test certificate authority in place of the system's, so URLs stay unchanged.
  // The options are the one way in: a test hands the program under test its client options
  // (outside-service settings, a personal-provider transport) with the file named.
  if (!options_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
#endif

  // Method and body. A HEAD must not wait for a body; every other method goes out exactly as
  // written, with or without a body.
  const bool head_request = request.method == "HEAD";
  std::vector<PartSource> sources;
  if (head_request) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.form) {
    handle.mime = curl_mime_init(easy);
    sources.reserve(request.form->size());
    for (const auto& part : *request.form) {
      curl_mimepart* p = curl_mime_addpart(handle.mime);
      sources.push_back(PartSource{{part.data.data(), part.data.size()}});
      curl_mime_data_cb(p, static_cast<curl_off_t>(part.data.size()), &PartSource::read,
                        &PartSource::seek, nullptr, &sources.back());
      // The disposition is written here rather than by libcurl, which would otherwise guess a
      // content type from the file name's extension.
      std::string disposition = "Content-Disposition: form-data; name=" + form_quote(part.name);
      if (part.file_name) disposition += "; filename=" + form_quote(*part.file_name);
      curl_slist* part_headers = curl_slist_append(nullptr, disposition.c_str());
      curl_mime_headers(p, part_headers, 1);
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, handle.mime);
    if (request.method != "POST")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(
        easy, CURLOPT_POSTFIELDS,
        request.body->empty() ? kEmpty : reinterpret_cast<const char*>(request.body->data()));
    if (request.method != "POST")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET")
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  HeaderList headers;
  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    const bool content_type = iequals(name, "content-type");
    if (content_type && request.form) continue;  // the form names its own type and boundary
    has_content_type |= content_type;
    has_expect |= iequals(name, "expect");
    // libcurl reads "Name:" as "remove this header"; "Name;" sends it empty.
    core::SecretString line(name.begin(), name.end());
    if (value.empty()) {
      line += ";";
    } else {
      line += ": ";
      line += value;
    }
    if (!headers.append(std::string_view(line.data(), line.size())))
      return {Outcome::failed_to_send, "The HTTP request could not be created."};
  }
  if (request.body && !has_content_type) headers.append("Content-Type:");
  if (!has_expect) headers.append("Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);

  MultiHandle multi;
  if (!multi.multi) return {Outcome::failed_to_send, "The HTTP request could not be created."};
  curl_multi_add_handle(multi.multi, easy);
  multi.attached = easy;

  CURLcode code = CURLE_OK;
  {
    CURLM* m = multi.multi;
    core::Wakeup wake;
    if (cancel) wake = cancel->on_raise([m] { curl_multi_wakeup(m); });
    while (true) {
      if (cancel && cancel->raised()) {
        exchange.stopped = true;
        break;
      }
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      bool finished = false;
      while (CURLMsg* message = curl_multi_info_read(m, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          code = message->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
    }
  }

  if (exchange.failure) std::rethrow_exception(exchange.failure);
  if (exchange.stopped) return {Outcome::stopped, {}};
  if (exchange.refusal) return {Outcome::failed_to_send, std::move(*exchange.refusal), true};
  // The first attempt's connection closed without an answer: the same words as a connection
  // that closes at once, without libcurl's remark about the refused second attempt.
  if (exchange.resent) return {Outcome::failed_to_send, curl_easy_strerror(CURLE_GOT_NOTHING)};
  if (code == CURLE_OK) return {Outcome::complete, {}};
  std::string description = error_text[0] ? error_text : curl_easy_strerror(code);
  return {exchange.head_done ? Outcome::failed_to_read : Outcome::failed_to_send,
          std::move(description)};
}

}  // namespace desktop_http
