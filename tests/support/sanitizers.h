// UNDER_SANITIZER is defined in builds with the address or thread sanitizer,
// whose shadow memory reserves more address space than a test's cap on it
// allows. Include it as "../support/sanitizers.h" from a tests/NAME/ folder.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define UNDER_SANITIZER 1
#endif
#endif
