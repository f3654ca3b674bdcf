// Whether this test program runs under AddressSanitizer: some cases move less data there, or
// leave out what the sanitizer's allocator makes meaningless.
#pragma once

namespace hv::test {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HV_UNDER_SANITIZER 1
#endif
#endif

#ifdef HV_UNDER_SANITIZER
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif

// Whether it runs under ThreadSanitizer, whose shadow memory grows the resident size with
// everything the program touches.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HV_UNDER_THREAD_SANITIZER 1
#endif
#endif
#ifdef HV_UNDER_THREAD_SANITIZER
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

}  // namespace hv::test
