#pragma once
// The program ends with _exit while its threads still run, which also skips the leak
// check LeakSanitizer makes at exit: builds with AddressSanitizer make it here.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace pal {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

inline void check_leaks_before_exit() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();  // ends the process with an error when it finds a leak
#endif
}

}  // namespace pal
