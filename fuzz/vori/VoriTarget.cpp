#include <string>

#include "fuzz/Targets.h"
#include "vori.h"

namespace voxtil::fuzz {

// vori's C interface as a foreign caller uses it: the first byte chooses the call, the rest (up to a
// NUL byte, as a C string ends) is the text; rules taught on the way are cleared again.
int voriInterface(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t choice = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* c = text.c_str();  // stops at the first NUL, as for any C caller
    static const char* const languages[] = {"en", "de", "es", "fr", "hi", "it", "ja", "zh", "xx"};
    const char* language = languages[choice % 9];
    char* result = nullptr;
    switch ((choice / 9) % 8) {
        case 0:
            result = vori_normalize(c);
            break;
        case 1:
            result = vori_normalize_sentence(c);
            break;
        case 2:
            result = vori_normalize_sentence_lang_with_options(c, language, choice & 1, 16, choice & 2,
                                                               choice & 4);
            break;
        case 3:
            result = vori_tn_normalize(c);
            break;
        case 4:
            result = vori_tn_normalize_sentence(c);
            break;
        case 5:
            result = vori_tn_fst(c, language);
            break;
        case 6: {
            // "spoken=written" taught, then the text normalised with it.
            const std::string::size_type equals = text.find('=');
            const std::string spoken = text.substr(0, equals);
            const std::string written = equals == std::string::npos ? "" : text.substr(equals + 1);
            vori_add_rule(spoken.c_str(), written.c_str());
            result = vori_normalize_sentence(spoken.c_str());
            vori_remove_rule(spoken.c_str());
            vori_clear_rules();
            break;
        }
        default:
            result = vori_normalize_sentence_with_options(c, choice & 1, choice & 2, choice & 4);
            break;
    }
    vori_free_string(result);
    return 0;
}

}  // namespace voxtil::fuzz
