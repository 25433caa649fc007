// libcurl, loaded into the process the first time something needs HTTP.
//
// Linking libcurl would map it and the two dozen libraries it pulls in (LDAP, Kerberos, SSH,
// GnuTLS, IDN, ...) into every run of the daemon, and their relocation and resident pages made
// up most of an idle `run`'s memory and start-up time, although `run` only needs HTTP when an
// auto-update check is due. So the HTTP client reaches libcurl through this table of entry points,
// filled by dlopen on first use.
#pragma once

#include <curl/curl.h>

#include <string>

namespace ostrad::http::detail {

struct CurlLibrary {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_wakeup) multi_wakeup;
    decltype(&::curl_share_init) share_init;
    decltype(&::curl_share_setopt) share_setopt;
    decltype(&::curl_share_cleanup) share_cleanup;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_strerror) url_strerror;
    decltype(&::curl_free) free;
};

// Loads the library and runs its global initialisation once per process (thread-safe). Returns
// null, with the reason in `*error`, when the library or one of its entry points is missing.
const CurlLibrary* load_curl_library(std::string* error);

}  // namespace ostrad::http::detail
