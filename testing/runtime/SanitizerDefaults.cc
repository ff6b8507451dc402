// Sanitizer settings every test program starts with (the runtime asks for them before main). Kept
// out of the *.cpp glob so that it is linked only into test programs, as an object.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define VOXTIL_HAS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VOXTIL_HAS_SANITIZER 1
#endif

#if defined(VOXTIL_HAS_SANITIZER)
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

#endif
