// POSIX note: this file may use the host's headers; nothing outside platform/ does.
//
// libcurl is loaded when the program first uses it, not as the program starts: with the
// libraries it brings along (HTTP/2, IDN, SSH, LDAP, Kerberos, a second TLS library, ...) it is
// more than half of what the dynamic loader would map and relocate before the first window,
// and the first window needs none of it. The program links these definitions of the libcurl
// functions it calls; each forwards to the library's own, found once, on the first call of any.
// A library that cannot be loaded fails every call the way libcurl fails one it cannot carry out
// (an error code, or no handle), and says why once on the standard error.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

namespace {

struct Curl {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    void (*easy_cleanup)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    CURLcode (*easy_pause)(CURL*, int);
    char* (*easy_escape)(CURL*, const char*, int);
    void (*free)(void*);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLM* (*multi_init)();
    CURLMcode (*multi_add_handle)(CURLM*, CURL*);
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
    CURLMcode (*multi_perform)(CURLM*, int*);
    CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
    CURLMcode (*multi_wakeup)(CURLM*);
    CURLMsg* (*multi_info_read)(CURLM*, int*);
    CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
    CURLMcode (*multi_cleanup)(CURLM*);
    CURLSH* (*share_init)();
    CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
    CURLSHcode (*share_cleanup)(CURLSH*);
    CURLU* (*url)();
    void (*url_cleanup)(CURLU*);
    CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
    bool loaded = false;
};

template <class F>
bool Bind(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(::dlsym(library, name));
    return function != nullptr;
}

Curl Load() {
    Curl curl{};
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = ::dlerror();
        std::fprintf(stderr, "libcurl could not be loaded: %s\n", why ? why : "unknown error");
        return curl;
    }
    const bool all =
        Bind(library, "curl_global_init", curl.global_init) && Bind(library, "curl_easy_init", curl.easy_init) &&
        Bind(library, "curl_easy_setopt", curl.easy_setopt) && Bind(library, "curl_easy_perform", curl.easy_perform) &&
        Bind(library, "curl_easy_cleanup", curl.easy_cleanup) && Bind(library, "curl_easy_getinfo", curl.easy_getinfo) &&
        Bind(library, "curl_easy_pause", curl.easy_pause) && Bind(library, "curl_easy_escape", curl.easy_escape) &&
        Bind(library, "curl_free", curl.free) && Bind(library, "curl_slist_append", curl.slist_append) &&
        Bind(library, "curl_slist_free_all", curl.slist_free_all) && Bind(library, "curl_multi_init", curl.multi_init) &&
        Bind(library, "curl_multi_add_handle", curl.multi_add_handle) &&
        Bind(library, "curl_multi_remove_handle", curl.multi_remove_handle) &&
        Bind(library, "curl_multi_perform", curl.multi_perform) && Bind(library, "curl_multi_poll", curl.multi_poll) &&
        Bind(library, "curl_multi_wakeup", curl.multi_wakeup) &&
        Bind(library, "curl_multi_info_read", curl.multi_info_read) &&
        Bind(library, "curl_multi_setopt", curl.multi_setopt) && Bind(library, "curl_multi_cleanup", curl.multi_cleanup) &&
        Bind(library, "curl_share_init", curl.share_init) && Bind(library, "curl_share_setopt", curl.share_setopt) &&
        Bind(library, "curl_share_cleanup", curl.share_cleanup) &&
        Bind(library, "curl_url", curl.url) && Bind(library, "curl_url_cleanup", curl.url_cleanup) &&
        Bind(library, "curl_url_get", curl.url_get) && Bind(library, "curl_url_set", curl.url_set);
    if (!all) {
        std::fprintf(stderr, "libcurl could not be loaded: it lacks a function the program calls\n");
        return Curl{};  // the library stays loaded; nothing is called through it
    }
    curl.loaded = true;
    return curl;
}

const Curl& Library() {
    static const Curl curl = Load();  // loaded once, whichever thread asks first
    return curl;
}

}  // namespace

// The names are parenthesised where curl.h makes them type-checking macros.
extern "C" {

CURLcode curl_global_init(long flags) { return Library().loaded ? Library().global_init(flags) : CURLE_FAILED_INIT; }

CURL* curl_easy_init() { return Library().loaded ? Library().easy_init() : nullptr; }

// The one argument after the option is a long, an object pointer, a function pointer or a
// curl_off_t, as the option's number says; it is passed on as what it is.
CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
    if (!Library().loaded) return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = Library().easy_setopt(handle, option, va_arg(arguments, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        result = Library().easy_setopt(handle, option, va_arg(arguments, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        result = Library().easy_setopt(handle, option, va_arg(arguments, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        result = Library().easy_setopt(handle, option, va_arg(arguments, curl_off_t));
    } else {
        result = Library().easy_setopt(handle, option, va_arg(arguments, void*));
    }
    va_end(arguments);
    return result;
}

CURLcode curl_easy_perform(CURL* handle) { return Library().loaded ? Library().easy_perform(handle) : CURLE_FAILED_INIT; }

void curl_easy_cleanup(CURL* handle) {
    if (Library().loaded) Library().easy_cleanup(handle);
}

// Every piece of information is answered through one pointer.
CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
    if (!Library().loaded) return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, info);
    void* answer = va_arg(arguments, void*);
    va_end(arguments);
    return Library().easy_getinfo(handle, info, answer);
}

CURLcode curl_easy_pause(CURL* handle, int mask) {
    return Library().loaded ? Library().easy_pause(handle, mask) : CURLE_FAILED_INIT;
}

char* curl_easy_escape(CURL* handle, const char* text, int length) {
    return Library().loaded ? Library().easy_escape(handle, text, length) : nullptr;
}

void curl_free(void* memory) {
    if (Library().loaded) Library().free(memory);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    return Library().loaded ? Library().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (Library().loaded) Library().slist_free_all(list);
}

CURLM* curl_multi_init() { return Library().loaded ? Library().multi_init() : nullptr; }

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
    return Library().loaded ? Library().multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
    return Library().loaded ? Library().multi_remove_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    return Library().loaded ? Library().multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count, int timeout, int* ready) {
    return Library().loaded ? Library().multi_poll(multi, extra, count, timeout, ready) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
    return Library().loaded ? Library().multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    if (left) *left = 0;
    return Library().loaded ? Library().multi_info_read(multi, left) : nullptr;
}

// As for an easy handle: a long, an object pointer, a function pointer or a curl_off_t.
CURLMcode(curl_multi_setopt)(CURLM* multi, CURLMoption option, ...) {
    if (!Library().loaded) return CURLM_INTERNAL_ERROR;
    va_list arguments;
    va_start(arguments, option);
    CURLMcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = Library().multi_setopt(multi, option, va_arg(arguments, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        result = Library().multi_setopt(multi, option, va_arg(arguments, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        result = Library().multi_setopt(multi, option, va_arg(arguments, void (*)()));
    } else {
        result = Library().multi_setopt(multi, option, va_arg(arguments, curl_off_t));
    }
    va_end(arguments);
    return result;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    return Library().loaded ? Library().multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLSH* curl_share_init() { return Library().loaded ? Library().share_init() : nullptr; }

// What is shared or unshared is an int (a curl_lock_data); the lock functions are functions;
// the user data is a pointer.
CURLSHcode(curl_share_setopt)(CURLSH* share, CURLSHoption option, ...) {
    if (!Library().loaded) return CURLSHE_NOT_BUILT_IN;
    va_list arguments;
    va_start(arguments, option);
    CURLSHcode result;
    if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
        result = Library().share_setopt(share, option, va_arg(arguments, int));
    } else if (option == CURLSHOPT_LOCKFUNC || option == CURLSHOPT_UNLOCKFUNC) {
        result = Library().share_setopt(share, option, va_arg(arguments, void (*)()));
    } else {
        result = Library().share_setopt(share, option, va_arg(arguments, void*));
    }
    va_end(arguments);
    return result;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
    return Library().loaded ? Library().share_cleanup(share) : CURLSHE_NOT_BUILT_IN;
}

CURLU* curl_url() { return Library().loaded ? Library().url() : nullptr; }

void curl_url_cleanup(CURLU* url) {
    if (Library().loaded) Library().url_cleanup(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text, unsigned int flags) {
    if (text) *text = nullptr;
    return Library().loaded ? Library().url_get(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
    return Library().loaded ? Library().url_set(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
