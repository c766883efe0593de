// The loadable HTTPS module: every libcurl call of the program. Built as its
// own shared object (halvit-https.so), linked against libcurl and nothing of
// ours but header-only types (https_module.h).
#include "os/https_module.h"

namespace halvit::os {
namespace {

// Taken by address, so curl's type-checking call macros do not apply.
const HttpsModule kModule{&curl_global_init,       &curl_url,
                          &curl_url_set,           &curl_url_get,
                          &curl_url_cleanup,       &curl_free,
                          &curl_easy_init,         &curl_easy_setopt,
                          &curl_easy_getinfo,      &curl_easy_cleanup,
                          &curl_multi_init,        &curl_multi_add_handle,
                          &curl_multi_remove_handle, &curl_multi_perform,
                          &curl_multi_info_read,   &curl_multi_poll,
                          &curl_multi_cleanup,     &curl_slist_append,
                          &curl_slist_free_all};

}  // namespace
}  // namespace halvit::os

extern "C" __attribute__((visibility("default"))) const halvit::os::HttpsModule* halvit_https_module_1() {
  return &halvit::os::kModule;
}
