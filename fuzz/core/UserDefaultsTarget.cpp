#include "fuzz/Targets.h"
#include "platform/foundation/UserDefaults.h"

namespace voxtil::fuzz {

// The settings file as the user (or a crash mid-edit) left it: reading it, reading a key and the
// next change must neither fail nor lose what the file held.
int userDefaults(const std::uint8_t* data, std::size_t size) {
    const auto folder = scratch() / "defaults";
    std::filesystem::remove_all(folder);
    writeFile(folder / "defaults.json", data, size);
    platform::foundation::UserDefaults defaults(folder / "defaults.json");
    defaults.string("theme");
    defaults.integer("volume");
    defaults.object("hotkey");
    defaults.set("theme", "dark");
    return 0;
}

}  // namespace voxtil::fuzz
