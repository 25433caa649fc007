#include "http/detail/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>

namespace ostrad::http::detail {
namespace {

// The run-time name of the library. On Linux its soname: the development symlink "libcurl.so" is
// not installed on hosts that only run the daemon. On macOS the build names the libcurl it found
// (OSTRAD_CURL_LIBRARY): the system's own is built against another TLS library, and the client
// configures libcurl's OpenSSL context.
#if defined(OSTRAD_CURL_LIBRARY)
constexpr const char* kLibraryName = OSTRAD_CURL_LIBRARY;
#else
constexpr const char* kLibraryName = "libcurl.so.4";
#endif

struct Loaded {
    CurlLibrary lib{};
    bool ok = false;
    std::string error;
};

template <class Fn>
bool bind(void* handle, const char* name, Fn& slot, std::string& error) {
    void* sym = dlsym(handle, name);
    if (sym == nullptr) {
        error = std::string("cannot load libcurl: entry point ") + name + " is missing from " + kLibraryName;
        return false;
    }
    slot = reinterpret_cast<Fn>(sym);
    return true;
}

Loaded load() {
    Loaded out;
    // Never unloaded: libcurl keeps process-wide state once initialised.
    void* h = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char* why = dlerror();
        out.error = std::string("cannot load libcurl: ") + (why != nullptr ? why : kLibraryName);
        return out;
    }
    CurlLibrary& l = out.lib;
    std::string& e = out.error;
    const bool all = bind(h, "curl_global_init", l.global_init, e) && bind(h, "curl_easy_init", l.easy_init, e) &&
                     bind(h, "curl_easy_cleanup", l.easy_cleanup, e) && bind(h, "curl_easy_reset", l.easy_reset, e) &&
                     bind(h, "curl_easy_setopt", l.easy_setopt, e) && bind(h, "curl_easy_getinfo", l.easy_getinfo, e) &&
                     bind(h, "curl_easy_strerror", l.easy_strerror, e) && bind(h, "curl_multi_init", l.multi_init, e) &&
                     bind(h, "curl_multi_cleanup", l.multi_cleanup, e) &&
                     bind(h, "curl_multi_add_handle", l.multi_add_handle, e) &&
                     bind(h, "curl_multi_remove_handle", l.multi_remove_handle, e) &&
                     bind(h, "curl_multi_perform", l.multi_perform, e) &&
                     bind(h, "curl_multi_info_read", l.multi_info_read, e) && bind(h, "curl_multi_poll", l.multi_poll, e) &&
                     bind(h, "curl_multi_wakeup", l.multi_wakeup, e) && bind(h, "curl_share_init", l.share_init, e) &&
                     bind(h, "curl_share_setopt", l.share_setopt, e) && bind(h, "curl_share_cleanup", l.share_cleanup, e) &&
                     bind(h, "curl_slist_append", l.slist_append, e) &&
                     bind(h, "curl_slist_free_all", l.slist_free_all, e) && bind(h, "curl_url", l.url, e) &&
                     bind(h, "curl_url_cleanup", l.url_cleanup, e) && bind(h, "curl_url_set", l.url_set, e) &&
                     bind(h, "curl_url_get", l.url_get, e) && bind(h, "curl_url_strerror", l.url_strerror, e) &&
                     bind(h, "curl_free", l.free, e);
    if (!all) return out;
    if (CURLcode rc = l.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        out.error = std::string("cannot initialise libcurl: ") + l.easy_strerror(rc);
        return out;
    }
    out.ok = true;
    return out;
}

}  // namespace

const CurlLibrary* load_curl_library(std::string* error) {
    // Thread-safe, once per process, and never destroyed: a transfer's thread may still call
    // into the library while the process ends.
    static const Loaded* const loaded = new Loaded(load());
    if (!loaded->ok) {
        if (error != nullptr) *error = loaded->error;
        return nullptr;
    }
    return &loaded->lib;
}

}  // namespace ostrad::http::detail
