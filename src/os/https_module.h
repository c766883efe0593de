#pragma once
// The libcurl calls of the program's HTTP(S) client (diagnostics/http_client),
// made by a module of its own (curl/https_module.cc) that the program loads
// at its first request (https_module_loader.h): libcurl and the TLS, name
// and directory libraries it brings are then mapped only by a process that
// makes a request.
//
// Both the program and the module compile this header; libcurl's header
// gives the types and constants only. A change to this table renames the entry.
//
// Threads: as libcurl's own calls.
#include <curl/curl.h>

namespace halvit::os {

// What the module's entry returns: libcurl's own functions, unchanged.
struct HttpsModule {
  CURLcode (*globalInit)(long flags);
  CURLU* (*urlNew)();
  CURLUcode (*urlSet)(CURLU* url, CURLUPart part, const char* content, unsigned int flags);
  CURLUcode (*urlGet)(CURLU* url, CURLUPart part, char** content, unsigned int flags);
  void (*urlCleanup)(CURLU* url);
  void (*free)(void* text);
  CURL* (*easyInit)();
  CURLcode (*easySetopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easyGetinfo)(CURL* handle, CURLINFO info, ...);
  void (*easyCleanup)(CURL* handle);
  CURLM* (*multiInit)();
  CURLMcode (*multiAddHandle)(CURLM* multi, CURL* handle);
  CURLMcode (*multiRemoveHandle)(CURLM* multi, CURL* handle);
  CURLMcode (*multiPerform)(CURLM* multi, int* running);
  CURLMsg* (*multiInfoRead)(CURLM* multi, int* left);
  CURLMcode (*multiPoll)(CURLM* multi, curl_waitfd extra[], unsigned int extraCount,
                         int timeoutMs, int* ready);
  CURLMcode (*multiCleanup)(CURLM* multi);
  curl_slist* (*slistAppend)(curl_slist* list, const char* text);
  void (*slistFreeAll)(curl_slist* list);
};

// The module's file name, beside the executable.
inline constexpr char kHttpsModuleFile[] = "halvit-https.so";
// extern "C" const HttpsModule* <kHttpsModuleEntry>();
inline constexpr char kHttpsModuleEntry[] = "halvit_https_module_1";

}  // namespace halvit::os
