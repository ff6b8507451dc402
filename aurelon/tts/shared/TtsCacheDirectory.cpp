#include "aurelon/tts/shared/TtsCacheDirectory.h"

#include <system_error>

#include "platform/foundation/Directories.h"

namespace aurelon {

std::filesystem::path TtsCacheDirectory::ensure() {
    std::filesystem::path root = platform::foundation::Directories::home() / ".cache" / "aurelon";
    // Only a missing path is created; whatever stands there is left for the engines to trip over
    // with their own errors. An unanswerable test counts as missing, so the creation reports why.
    std::error_code error;
    if (!std::filesystem::exists(root, error)) std::filesystem::create_directories(root);
    return root;
}

}  // namespace aurelon
