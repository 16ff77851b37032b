/*
 * Loads libcurl at run time and hands out a table of its functions. The first LoadCurl call opens
 * the library, resolves each symbol and then runs the global initialisation; later calls return
 * the same outcome, be it the table or the error. A null handle_ marks failure for both Get and
 * the destructor.
 */
#include "internal/rss/curl_library.h"

#include <dlfcn.h>

#include <memory>
#include <string>

namespace drumo::rss {
namespace {

// The loaded library: its global state is cleaned up and it is unloaded at exit.
class Loaded {
 public:
  Loaded() {
    // RTLD_NOW makes unresolved references fail here instead of at some later call; RTLD_LOCAL
    // keeps the library's symbols from serving others loaded afterwards.
    handle_ = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      error_ = dlerror();
      return;
    }
    // The order matters: global_init is only a valid pointer once resolve has succeeded.
    if (!resolve() || lib_.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      // An empty error_ means that every symbol was found and the initialisation itself failed.
      if (error_.empty()) error_ = "libcurl.so.4: global initialisation failed";
      dlclose(handle_);
      handle_ = nullptr;
      return;
    }
  }
  ~Loaded() {
    if (handle_ == nullptr) return;
    // Must run before dlclose, which may unmap the code it points to.
    lib_.global_cleanup();
    dlclose(handle_);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  Result<const CurlLibrary*> Get() const {
    if (handle_ == nullptr) return Error{error_};
    return &lib_;
  }

 private:
  template <class F>
  bool symbol(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(handle_, name));
    // Keeps the first missing name; resolve stops there too.
    if (f == nullptr && error_.empty()) error_ = std::string("libcurl.so.4: no symbol ") + name;
    return f != nullptr;
  }

  bool resolve() {
    return symbol(lib_.global_init, "curl_global_init") && symbol(lib_.global_cleanup, "curl_global_cleanup") &&
           symbol(lib_.free, "curl_free") && symbol(lib_.easy_init, "curl_easy_init") &&
           symbol(lib_.easy_cleanup, "curl_easy_cleanup") && symbol(lib_.easy_setopt, "curl_easy_setopt") &&
           symbol(lib_.easy_getinfo, "curl_easy_getinfo") && symbol(lib_.easy_header, "curl_easy_header") &&
           symbol(lib_.easy_strerror, "curl_easy_strerror") && symbol(lib_.multi_init, "curl_multi_init") &&
           symbol(lib_.multi_cleanup, "curl_multi_cleanup") && symbol(lib_.multi_setopt, "curl_multi_setopt") &&
           symbol(lib_.multi_add_handle, "curl_multi_add_handle") &&
           symbol(lib_.multi_remove_handle, "curl_multi_remove_handle") &&
           symbol(lib_.multi_perform, "curl_multi_perform") && symbol(lib_.multi_poll, "curl_multi_poll") &&
           symbol(lib_.multi_info_read, "curl_multi_info_read") &&
           symbol(lib_.multi_strerror, "curl_multi_strerror") && symbol(lib_.slist_append, "curl_slist_append") &&
           symbol(lib_.slist_free_all, "curl_slist_free_all") && symbol(lib_.url, "curl_url") &&
           symbol(lib_.url_cleanup, "curl_url_cleanup") && symbol(lib_.url_get, "curl_url_get") &&
           symbol(lib_.url_set, "curl_url_set") && symbol(lib_.url_strerror, "curl_url_strerror");
  }

  void* handle_ = nullptr;
  std::string error_;
  CurlLibrary lib_{};
};

}  // namespace

Result<const CurlLibrary*> LoadCurl() {
  // Built once even when threads race to the first call. A failed load is not tried again.
  static const Loaded loaded;
  return loaded.Get();
}

}  // namespace drumo::rss
