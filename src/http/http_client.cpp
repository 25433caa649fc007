#include "http/http_client.hpp"

#include "http/detail/curl_library.hpp"

#include "common/url_rules.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "common/tls.hpp"

namespace ostrad::http {

namespace asio = boost::asio;

namespace {

// The loaded library. Every way into this file's libcurl calls first checks that it loaded:
// `parse_url`, the `ClientShared` constructor and `HttpClient::request`.
const detail::CurlLibrary& curl() { return *detail::load_curl_library(nullptr); }

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Exactly four decimal numbers 0..255 separated by "."; no leading zeros.
std::string shown(std::string_view url) { return escape_control(url); }

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

std::string no_proxy_list() {
    auto v = env_text("no_proxy");
    if (!v) v = env_text("NO_PROXY");
    return v.value_or(std::string());
}

struct ParsedUrl {
    std::string scheme;
    std::string host;  // without IPv6 brackets
    bool has_zone = false;
};

expected<ParsedUrl, std::string> parse_url(std::string_view url) {
    if (std::string why; detail::load_curl_library(&why) == nullptr) return unexpected(std::move(why));
    CURLU* u = curl().url();
    if (u == nullptr) return unexpected(std::string("out of memory"));
    struct Free {
        CURLU* u;
        ~Free() { curl().url_cleanup(u); }
    } free_u{u};
    std::string text(url);
    if (CURLUcode rc = curl().url_set(u, CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
        return unexpected(std::string(curl().url_strerror(rc)));
    ParsedUrl out;
    char* part = nullptr;
    if (curl().url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
        out.scheme = part;
        curl().free(part);
    }
    part = nullptr;
    if (curl().url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        out.host = part;
        curl().free(part);
    }
    part = nullptr;
    if (curl().url_get(u, CURLUPART_ZONEID, &part, 0) == CURLUE_OK) {
        out.has_zone = true;
        curl().free(part);
    }
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
        out.host = out.host.substr(1, out.host.size() - 2);
    return out;
}

bool is_plain_http_to_loopback(const ParsedUrl& p) {
    return p.scheme == "http" && !p.has_zone && is_loopback_host(p.host);
}

// The URL parsed, or the refusal's text: only http and https, and plain http to loopback only.
expected<ParsedUrl, std::string> fetchable_url(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return unexpected("invalid url " + shown(url) + ": " + parsed.error());
    const auto& p = *parsed;
    if (p.scheme != "http" && p.scheme != "https")
        return unexpected("refusing to fetch " + shown(url) + ": only http and https URLs are fetched");
    if (p.scheme == "http" && !is_plain_http_to_loopback(p))
        return unexpected("refusing plain http to " + shown(url) +
                          ": the host is not loopback and the traffic would be cleartext; use https");
    return parsed;
}

// The proxy of one hop ("" for none). Plain http, which goes to loopback hosts only, is always
// fetched directly: a proxy would carry its cleartext (an enrollment token among it) off this
// machine, and the proxy's loopback is not ours. https takes the environment's proxy; libcurl
// itself is never left to read the variables.
std::string proxy_for(const ParsedUrl& url) {
    if (url.scheme != "https") return {};
    std::optional<std::string> p = env_text("https_proxy");
    if (!p) p = env_text("HTTPS_PROXY");
    if (!p) p = env_text("all_proxy");
    if (!p) p = env_text("ALL_PROXY");
    return p.value_or(std::string());
}

// Where a redirect leads: `location` resolved against the URL that answered, as libcurl
// resolves it when it follows a redirect itself (bytes that a URL cannot hold, spaces among
// them, are percent-encoded). Any scheme resolves here; the next hop's check refuses all but
// http and https by name. Nothing when the location cannot be parsed.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
    CURLU* u = curl().url();
    if (u == nullptr) return std::nullopt;
    struct Free {
        CURLU* u;
        ~Free() { curl().url_cleanup(u); }
    } free_u{u};
    if (curl().url_set(u, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl().url_set(u, CURLUPART_URL, location.c_str(),
                       CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK)
        return std::nullopt;
    char* text = nullptr;
    if (curl().url_get(u, CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl().free(text);
    return out;
}

}  // namespace

std::optional<std::string> check_fetch_url(std::string_view url) {
    auto checked = fetchable_url(url);
    if (!checked) return std::move(checked).error();
    return std::nullopt;
}

const std::string* Response::header(std::string_view name) const noexcept {
    for (const auto& h : headers)
        if (ascii_iequal(h.name, name)) return &h.value;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The client's shared part: DNS and TLS-session caches, and idle connection pools.

struct ClientShared {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    // Idle transfer handles. Each multi handle owns a connection cache, so a later request to
    // the same host reuses its kept-alive connection.
    struct Pooled {
        CURLM* multi;
        CURL* easy;
    };
    std::mutex pool_mutex;
    std::vector<Pooled> idle;
    static constexpr std::size_t kMaxIdle = 4;

    ClientShared() {
        if (detail::load_curl_library(nullptr) == nullptr) return;  // each request reports why
        share = curl().share_init();
        if (share != nullptr) {
            curl().share_setopt(share, CURLSHOPT_LOCKFUNC, &ClientShared::lock);
            curl().share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ClientShared::unlock);
            curl().share_setopt(share, CURLSHOPT_USERDATA, this);
            curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
    }
    ~ClientShared() {
        for (auto& p : idle) {
            curl().multi_cleanup(p.multi);
            curl().easy_cleanup(p.easy);
        }
        if (share != nullptr) curl().share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<ClientShared*>(self)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<ClientShared*>(self)->locks[data].unlock();
    }

    std::optional<Pooled> take() {
        {
            std::lock_guard lk(pool_mutex);
            if (!idle.empty()) {
                Pooled p = idle.back();
                idle.pop_back();
                return p;
            }
        }
        CURLM* m = curl().multi_init();
        CURL* e = curl().easy_init();
        if (m == nullptr || e == nullptr) {
            if (m) curl().multi_cleanup(m);
            if (e) curl().easy_cleanup(e);
            return std::nullopt;
        }
        return Pooled{m, e};
    }
    void give_back(Pooled p, bool reusable) {
        if (reusable) {
            std::lock_guard lk(pool_mutex);
            if (idle.size() < kMaxIdle) {
                idle.push_back(p);
                return;
            }
        }
        curl().multi_cleanup(p.multi);
        curl().easy_cleanup(p.easy);
    }
};

namespace {

struct Hop {
    // Inputs.
    std::string url;
    std::uint64_t cap = kNoCap;
    OverCap over_cap = OverCap::Count;
    CURL* easy = nullptr;
    // Outputs.
    std::vector<Header> headers;
    bool location_seen = false;  // the first non-empty Location header has been looked at
    bool has_location = false;   // ... and it resolved: `next_url`
    std::string next_url;
    bool first_write = true;
    bool store = true;
    bool skipped = false;
    bool failed_alloc = false;
    std::string body;
    std::uint64_t body_length = 0;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string tls_error;
};

bool is_followed_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Whether the reply whose headers have just ended is a redirect that will be followed.
bool followed_redirect(const Hop& hop, long status) { return is_followed_status(status) && hop.has_location; }

// At the end of a final reply's headers: a Content-Length over the cap ends the transfer before
// a byte of the body is awaited, so that a server that announces too much and then stalls or
// closes is refused at once.
bool skip_announced_body(const Hop& hop) {
    if (hop.over_cap != OverCap::SkipIfAnnounced) return false;
    long status = 0;
    curl().easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || followed_redirect(hop, status)) return false;
    curl_off_t announced = -1;
    curl().easy_getinfo(hop.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    return announced >= 0 && static_cast<std::uint64_t>(announced) > hop.cap;
}

extern "C" size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    std::string_view line(data, size * n);
    try {
        if (line.starts_with("HTTP/")) {  // a new reply (after 1xx): start afresh
            hop->headers.clear();
            hop->location_seen = false;
            hop->has_location = false;
            hop->next_url.clear();
        } else if (line == "\r\n" || line == "\n") {  // the end of this reply's headers
            if (skip_announced_body(*hop)) {
                hop->skipped = true;
                return 0;  // ends the transfer with a write error that we recognise
            }
        } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            if (!hop->headers.empty()) {  // obsolete line folding
                auto more = trim_ows(line);
                if (!more.empty()) hop->headers.back().value.append(" ").append(more);
            }
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            Header h{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))};
            // The first non-empty Location decides, as in libcurl. One that cannot be parsed
            // leads nowhere: the reply is then final, with its body, like one without a Location.
            if (ascii_iequal(h.name, "location") && !h.value.empty() && !hop->location_seen) {
                hop->location_seen = true;
                if (auto next = resolve_location(hop->url, h.value)) {
                    hop->has_location = true;
                    hop->next_url = std::move(*next);
                }
            }
            hop->headers.push_back(std::move(h));
        }
    } catch (...) {
        hop->failed_alloc = true;
        return 0;
    }
    return size * n;
}

extern "C" size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    std::size_t len = size * n;
    if (hop->first_write) {
        hop->first_write = false;
        long status = 0;
        curl().easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t announced = -1;
        curl().easy_getinfo(hop->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        // A redirect's own body is never shown to anyone: count it only.
        hop->store = !followed_redirect(*hop, status) && hop->cap > 0;
        if (hop->store && announced > 0) {
            constexpr std::uint64_t kMaxReserve = 256u << 20;
            std::uint64_t want = std::min<std::uint64_t>({static_cast<std::uint64_t>(announced), hop->cap, kMaxReserve});
            try {
                hop->body.reserve(static_cast<std::size_t>(want));
            } catch (...) {
            }
        }
    }
    if (hop->store && hop->body.size() < hop->cap) {
        std::uint64_t room = hop->cap - hop->body.size();
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, len));
        try {
            hop->body.append(data, take);
        } catch (...) {
            hop->failed_alloc = true;
            return 0;
        }
    }
    hop->body_length += len;
    return len;
}

// TLS for every https hop: the relay connection's settings and trusted roots (built-in plus any
// test roots), never the system's CA files; peer and host name always verified.
extern "C" CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
    auto done = tls::configure_client_context(static_cast<SSL_CTX*>(ssl_ctx), tls::Client::Http);
    if (done) return CURLE_OK;
    try {
        static_cast<Hop*>(user)->tls_error = "tls settings: " + done.error();
    } catch (...) {
    }
    return CURLE_SSL_CONNECT_ERROR;
}

void configure_curl_tls(CURL* e, Hop* hop) {
    curl().easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl().easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
    curl().easy_setopt(e, CURLOPT_SSL_CTX_DATA, hop);
}

// Method and body of the next hop after a followed redirect.
void rewrite_for_redirect(long status, std::string& method, SecretBytes& body, std::vector<Header>& headers) {
    bool to_get = false;
    if (status == 303) to_get = method != "GET" && method != "HEAD";
    else if (status == 301 || status == 302) to_get = method == "POST";
    if (!to_get) return;
    method = "GET";
    body.clear();
    std::erase_if(headers, [](const Header& h) {
        return ascii_iequal(h.name, "content-type") || ascii_iequal(h.name, "content-length") ||
               ascii_iequal(h.name, "transfer-encoding");
    });
}

}  // namespace

// One request with its redirects, run start to end on a worker thread.
struct Transfer {
    std::shared_ptr<ClientShared> shared;
    std::string method;
    std::string url;
    std::vector<Header> headers;
    SecretBytes body;
    std::uint64_t cap;
    OverCap over_cap;

    std::atomic<bool> cancelled{false};
    std::mutex multi_mutex;
    CURLM* active_multi = nullptr;

    void cancel() {
        cancelled.store(true);
        std::lock_guard lk(multi_mutex);
        if (active_multi != nullptr) curl().multi_wakeup(active_multi);
    }

    Result run();

private:
    // Runs one hop on the pooled handles; false when cancelled.
    CURLcode perform(ClientShared::Pooled& h);
    HttpError failure(std::string_view hop_url, CURLcode code, const Hop& hop) const;
};

CURLcode Transfer::perform(ClientShared::Pooled& h) {
    {
        std::lock_guard lk(multi_mutex);
        active_multi = h.multi;
    }
    CURLcode result = CURLE_OK;
    if (curl().multi_add_handle(h.multi, h.easy) != CURLM_OK) {
        std::lock_guard lk(multi_mutex);
        active_multi = nullptr;
        return CURLE_OUT_OF_MEMORY;
    }
    bool done = false;
    while (!done) {
        if (cancelled.load()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        if (curl().multi_perform(h.multi, &running) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl().multi_info_read(h.multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h.easy) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done || running == 0) break;
        // No time limit: the wait only bounds how long a missed wake-up could delay a cancel.
        curl().multi_poll(h.multi, nullptr, 0, 1000, nullptr);
    }
    curl().multi_remove_handle(h.multi, h.easy);
    std::lock_guard lk(multi_mutex);
    active_multi = nullptr;
    return result;
}

HttpError Transfer::failure(std::string_view hop_url, CURLcode code, const Hop& hop) const {
    std::string detail = hop.errbuf[0] != '\0' ? std::string(hop.errbuf) : std::string(curl().easy_strerror(code));
    if (hop.failed_alloc) detail = "out of memory while reading the reply";
    if (!hop.tls_error.empty()) detail = hop.tls_error;
    return HttpError{"request to " + shown(hop_url) + " failed: " + escape_control(detail)};
}

Result Transfer::run() {
    auto handles = shared->take();
    if (!handles) return unexpected(HttpError{"cannot create an HTTP transfer: out of memory"});
    bool reusable = true;
    struct GiveBack {
        ClientShared& s;
        ClientShared::Pooled h;
        bool& reusable;
        ~GiveBack() { s.give_back(h, reusable); }
    } give_back{*shared, *handles, reusable};
    CURL* e = handles->easy;

    const std::string no_proxy = no_proxy_list();
    std::string current = url;
    for (int followed = 0;; ++followed) {
        auto checked = fetchable_url(current);
        if (!checked) return unexpected(HttpError{std::move(checked).error()});

        curl_slist* list = nullptr;
        struct FreeList {
            curl_slist*& l;
            ~FreeList() { curl().slist_free_all(l); }
        } free_list{list};
        auto add = [&](const std::string& line) {
            if (auto* next = curl().slist_append(list, line.c_str())) list = next;
        };
        bool has_accept = false;
        for (const auto& hd : headers) {
            if (ascii_iequal(hd.name, "accept")) has_accept = true;
            add(hd.name + ": " + hd.value);
        }
        if (!has_accept) add("Accept: */*");
        add("Expect:");  // never wait for a 100-continue

        Hop hop;
        hop.url = current;
        hop.cap = cap;
        hop.over_cap = over_cap;
        hop.easy = e;

        curl().easy_reset(e);
        curl().easy_setopt(e, CURLOPT_URL, current.c_str());
        curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl().easy_setopt(e, CURLOPT_SHARE, shared->share);
        // libcurl cannot switch its connect time limit off; a year stands for none (the
        // operating system's own connect limit comes first).
        curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 365L * 24 * 3600);
        curl().easy_setopt(e, CURLOPT_ERRORBUFFER, hop.errbuf);
        curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
        curl().easy_setopt(e, CURLOPT_HEADERDATA, &hop);
        curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
        curl().easy_setopt(e, CURLOPT_WRITEDATA, &hop);
        curl().easy_setopt(e, CURLOPT_HTTPHEADER, list);
        curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        const std::string proxy = proxy_for(*checked);
        curl().easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
        curl().easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
        configure_curl_tls(e, &hop);

        if (method == "GET") {
            curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            curl().easy_setopt(e, CURLOPT_POST, 1L);
            curl().easy_setopt(e, CURLOPT_POSTFIELDS, body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
            curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            if (method != "POST") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        CURLcode code = perform(*handles);
        if (cancelled.load()) {
            reusable = false;
            return unexpected(HttpError{"request to " + shown(current) + " cancelled"});
        }
        if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && hop.skipped)) {
            reusable = false;
            return unexpected(failure(current, code, hop));
        }
        if (code != CURLE_OK) reusable = false;

        long status = 0;
        curl().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        if (followed_redirect(hop, status)) {
            if (followed == kMaxRedirects)
                return unexpected(HttpError{"too many redirects (more than " + std::to_string(kMaxRedirects) +
                                            "), the last from " + shown(current)});
            rewrite_for_redirect(status, method, body, headers);
            current = std::move(hop.next_url);
            continue;
        }

        Response r;
        r.status = static_cast<int>(status);
        r.final_url = current;
        r.headers = std::move(hop.headers);
        curl_off_t announced = -1;
        curl().easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced >= 0) r.content_length = static_cast<std::uint64_t>(announced);
        r.body = std::move(hop.body);
        r.body_length = hop.body_length;
        r.body_skipped = hop.skipped;
        return r;
    }
}

HttpClient::HttpClient() : shared_(std::make_shared<ClientShared>()) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(const HttpClient&) = default;
HttpClient& HttpClient::operator=(const HttpClient&) = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

asio::awaitable<Result> HttpClient::request(std::string method, std::string url, std::vector<Header> headers,
                                            SecretBytes body, std::uint64_t body_cap, OverCap over_cap) const {
    auto t = std::make_shared<Transfer>();
    t->shared = shared_;
    t->method = std::move(method);
    t->url = std::move(url);
    t->headers = std::move(headers);
    t->body = std::move(body);
    t->cap = body_cap;
    t->over_cap = over_cap;
    if (std::string why; detail::load_curl_library(&why) == nullptr) co_return unexpected(HttpError{std::move(why)});
    // Refuse a bad URL before a thread is started for it.
    if (auto refusal = check_fetch_url(t->url)) co_return unexpected(HttpError{*refusal});
    // The transfer owns everything it uses: when the caller walks away (a cancelled wait, the
    // runtime going), the transfer is told to stop and its result is dropped.
    auto transfer = [t]() -> Result {
        try {
            return t->run();
        } catch (const std::exception& ex) {
            return unexpected(HttpError{std::string("request failed: ") + ex.what()});
        }
    };
    auto running = run_blocking(std::move(transfer), [t] { t->cancel(); });
    Result result = co_await std::move(running);
    co_return result;
}

asio::awaitable<Result> HttpClient::get(std::string url, std::uint64_t body_cap, OverCap over_cap) const {
    std::vector<Header> no_headers;
    SecretBytes no_body;
    auto getting = request("GET", std::move(url), std::move(no_headers), std::move(no_body), body_cap, over_cap);
    Result result = co_await std::move(getting);
    co_return result;
}

}  // namespace ostrad::http
