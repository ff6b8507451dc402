#pragma once

// Silences, around the statements they enclose, warnings that GCC 12 gives at -O2 and above for code
// of its own standard library inlined into ours, where the warning is a known false positive of that
// release. Only GCC 12 gets the pragmas: clang does not know these warnings' names, and a later GCC
// that warns there again should be heard.
//
// VOXTIL_GCC12_STRING_INSERT_BEGIN ... VOXTIL_GCC12_WARNINGS_END: -Wrestrict on std::string making room
// for text before or inside a string ("text" + std::string&&, insert, a replace by shorter text):
// libstdc++'s check for overlapping source and destination, inlined, is taken for a copy of up to
// 2^63 bytes (GCC bug 105651).
// VOXTIL_GCC12_OPTIONAL_BEGIN ... VOXTIL_GCC12_WARNINGS_END: -Wmaybe-uninitialized on the value of a
// std::optional that is read, copied or destroyed only where it holds one (GCC bug 80635).

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define VOXTIL_GCC12_STRING_INSERT_BEGIN \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define VOXTIL_GCC12_OPTIONAL_BEGIN \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define VOXTIL_GCC12_WARNINGS_END _Pragma("GCC diagnostic pop")
#else
#define VOXTIL_GCC12_STRING_INSERT_BEGIN
#define VOXTIL_GCC12_OPTIONAL_BEGIN
#define VOXTIL_GCC12_WARNINGS_END
#endif
