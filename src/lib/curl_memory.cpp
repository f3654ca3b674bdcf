#include "lib/curl_memory.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <curl/curl.h>

#include "lib/secure_buffer.h"

namespace hv {

namespace {

// The heap knows each block's usable size, which is what may hold the block's bytes.
void wiping_free(void* p) {
  if (!p) return;
  wipe(p, malloc_usable_size(p));
  std::free(p);
}

// Never the heap's realloc, which would give the old block back as it is.
void* wiping_realloc(void* p, std::size_t n) {
  if (!p) return std::malloc(n);
  std::size_t old = malloc_usable_size(p);
  if (n <= old) return p;
  void* grown = std::malloc(n);
  if (!grown) return nullptr;
  std::memcpy(grown, p, old);
  wiping_free(p);
  return grown;
}

void* plain_malloc(std::size_t n) { return std::malloc(n); }
void* plain_calloc(std::size_t n, std::size_t size) { return std::calloc(n, size); }
char* plain_strdup(const char* s) {
  std::size_t n = std::strlen(s) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy) std::memcpy(copy, s, n);
  return copy;
}

}  // namespace

void init_curl_wiping() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, plain_malloc, wiping_free, wiping_realloc, plain_strdup, plain_calloc);
  });
}

}  // namespace hv
