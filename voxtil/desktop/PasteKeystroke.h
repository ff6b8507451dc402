#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/appkit/Workspace.h"

namespace platform::events {
class SyntheticKeyboard;
}
namespace platform::foundation {
class UserDefaults;
}

namespace voxtil {

// The keystroke that pastes in the focused window. Terminal emulators read Control+V as a character
// of its own and paste with Control+Shift+V; everything else pastes with Control+V.
enum class PasteKeystroke { controlV, controlShiftV };

// The window classes (WM_CLASS instance or class names, compared without regard to case) of the
// terminal emulators known to paste with Control+Shift+V.
const std::vector<std::string>& terminalWindowClasses();

// The defaults-store keys that override the built-in choice:
//   "pasteKeystroke": "controlV" or "controlShiftV" pastes that way into every window;
//   "terminalWindowClasses": an array of window class names used instead of the built-in list.
inline constexpr const char* pasteKeystrokeKey = "pasteKeystroke";
inline constexpr const char* terminalWindowClassesKey = "terminalWindowClasses";

std::string_view rawValue(PasteKeystroke keystroke);
std::optional<PasteKeystroke> pasteKeystrokeFromRawValue(std::string_view raw);

// The keystroke for a window of class `window` (nothing: no window is active).
PasteKeystroke pasteKeystrokeFor(const std::optional<platform::appkit::WindowClass>& window,
                                 const platform::foundation::UserDefaults& defaults);

// Posts the paste keystroke that the active window reads. False when nothing could be posted.
bool postPasteForActiveWindow(platform::events::SyntheticKeyboard& keyboard,
                              const platform::foundation::UserDefaults& defaults);

}  // namespace voxtil
