/*
 * Turns text and paste shortcuts into key events on a virtual keyboard that the code creates on
 * the session's seat. A keymap is built as text, handed to the compositor through a memory file,
 * and then referred to by key code, so a keymap has to be uploaded before the keys that rely on
 * it. Typing replaces the keymap for each run of text, and the paste methods put the fixed one
 * back when the last upload carried characters. Requests only queue up until the session is
 * flushed, and that flush is also how a lost connection shows up as false.
 */
#include "platform/events/WaylandKeyboard.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

#include "platform/events/TypedText.h"
#include "platform/events/WaylandSession.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace platform::events {
namespace {

constexpr std::uint32_t keymapFormatXkbV1 = 1;  // wl_keyboard.keymap_format.xkb_v1
constexpr std::uint32_t pressed = 1;
constexpr std::uint32_t released = 0;
// The modifier masks of the standard modifier map the keymap includes.
constexpr std::uint32_t shiftMask = 1u << 0;
// Bit 2, since the standard order is Shift, Lock, Control: Control alone is 4, Control with Shift
// 5.
constexpr std::uint32_t controlMask = 1u << 2;
// xkb key codes are the Linux codes plus 8.
constexpr std::uint32_t xkbOffset = 8;

// Sixteen characters hold any 32-bit value in the two bases used here (ten decimal digits, eight
// hex digits), so the conversion cannot run out of room. Hex digits come out in lower case.
std::string number(std::uint32_t value, int base = 10) {
    char buffer[16];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, base);
    (void)ec;
    return std::string(buffer, end);
}

// Milliseconds on the monotonic clock: 2 s and 500000000 ns give 2500. The cast wraps after about
// 49.7 days, so only differences between timestamps mean anything.
std::uint32_t now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint32_t>(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

}  // namespace

std::unique_ptr<WaylandKeyboard> WaylandKeyboard::create(std::shared_ptr<WaylandSession> session) {
    if (!session || !session->virtualKeyboards() || !session->seat()) return nullptr;
    std::unique_ptr<WaylandKeyboard> keyboard(new WaylandKeyboard);
    keyboard->keyboard_ =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(session->virtualKeyboards(), session->seat());
    keyboard->session_ = std::move(session);
    // The keyboard needs a keymap before its first key event. On failure the unique_ptr destroys
    // the half-made keyboard, protocol object included.
    if (!keyboard->uploadKeymap({})) return nullptr;
    return keyboard;
}

WaylandKeyboard::~WaylandKeyboard() {
    // This body runs before session_ is released, so the connection still exists while the
    // protocol object is destroyed.
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    if (session_) session_->flush();
}

std::string WaylandKeyboard::keymapFor(const std::vector<char32_t>& characters) {
    struct Fixed {
        const char* name;
        std::uint32_t code;
        const char* symbols;
    };
    // All these codes lie below 128, where the character keys begin, so the two groups never
    // collide.
    static const Fixed fixed[] = {
        {"LCTL", KEY_LEFTCTRL, "Control_L"}, {"LFSH", KEY_LEFTSHIFT, "Shift_L"}, {"AB04", KEY_V, "v, V"},
        {"INS", KEY_INSERT, "Insert"},       {"RTRN", KEY_ENTER, "Return"},      {"TAB", KEY_TAB, "Tab"},
    };
    std::string codes, symbols;
    for (const auto& key : fixed) {
        codes += "    <" + std::string(key.name) + "> = " + number(key.code + xkbOffset) + ";\n";
        symbols += "    key <" + std::string(key.name) + "> { [ " + key.symbols + " ] };\n";
    }
    for (std::size_t i = 0; i < characters.size(); ++i) {
        std::string index = number(static_cast<std::uint32_t>(i));
        // Pads the index to three digits, because an xkb key name holds at most four characters: 7
        // becomes C007, 42 becomes C042. The last index, 99, gets key code 128 + 99 + 8 = 235,
        // within the declared maximum of 255.
        const std::string name = "C" + std::string(3 - std::min<std::size_t>(3, index.size()), '0') + index;
        codes += "    <" + name + "> = " + number(characterKey(i) + xkbOffset) + ";\n";
        // The keysym of a code point, by its name "U" and at least four upper-case hex digits.
        std::string hex = number(static_cast<std::uint32_t>(characters[i]), 16);
        for (auto& digit : hex) digit = static_cast<char>(std::toupper(static_cast<unsigned char>(digit)));
        if (hex.size() < 4) hex.insert(0, 4 - hex.size(), '0');
        symbols += "    key <" + name + "> { [ U" + hex + " ] };\n";
    }
    return "xkb_keymap {\n"
           "xkb_keycodes \"voxtil\" {\n    minimum = 8;\n    maximum = 255;\n" + codes + "};\n"
           "xkb_types \"voxtil\" { include \"complete\" };\n"
           "xkb_compatibility \"voxtil\" { include \"complete\" };\n"
           "xkb_symbols \"voxtil\" {\n" + symbols +
           "    modifier_map Control { <LCTL> };\n    modifier_map Shift { <LFSH> };\n};\n};\n";
}

bool WaylandKeyboard::uploadKeymap(const std::vector<char32_t>& characters) {
    const std::string keymap = keymapFor(characters);
    const int fd = memfd_create("voxtil-keymap", MFD_CLOEXEC);
    if (fd < 0) return false;
    // The compositor maps the whole size and reads a C string: the terminating zero goes too.
    const std::size_t size = keymap.size() + 1;
    std::size_t written = 0;
    // write may take only part of the data, so the loop goes on from the first byte not yet
    // written.
    while (written < size) {
        const ssize_t n = write(fd, keymap.c_str() + written, size - written);
        if (n <= 0) {
            close(fd);
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    zwp_virtual_keyboard_v1_keymap(keyboard_, keymapFormatXkbV1, fd, static_cast<std::uint32_t>(size));
    // libwayland duplicates the descriptor when it queues the request, so this copy can be closed
    // before the flush.
    close(fd);
    fixedKeymap_ = characters.empty();
    return session_->flush();
}

// Takes the plain Linux code; the offset of 8 appears only in the keymap text.
void WaylandKeyboard::key(std::uint32_t code, bool down) {
    zwp_virtual_keyboard_v1_key(keyboard_, now(), code, down ? pressed : released);
}

void WaylandKeyboard::modifiers(std::uint32_t depressed) {
    zwp_virtual_keyboard_v1_modifiers(keyboard_, depressed, 0, 0, 0);
}

bool WaylandKeyboard::postPaste(bool withShift) {
    if (!fixedKeymap_ && !uploadKeymap({})) return false;
    // The compositor takes a virtual keyboard's modifier state as sent, not from its keys.
    key(KEY_LEFTCTRL, true);
    // Sent before V goes down, so that the press is already read as Control+V. The releases run in
    // reverse order, and the final zero keeps Control from staying held for later keys.
    modifiers(controlMask);
    if (withShift) {
        key(KEY_LEFTSHIFT, true);
        modifiers(controlMask | shiftMask);
    }
    key(KEY_V, true);
    key(KEY_V, false);
    if (withShift) {
        key(KEY_LEFTSHIFT, false);
        modifiers(controlMask);
    }
    key(KEY_LEFTCTRL, false);
    modifiers(0);
    return session_->flush();
}

bool WaylandKeyboard::postShiftInsert() {
    if (!fixedKeymap_ && !uploadKeymap({})) return false;
    key(KEY_LEFTSHIFT, true);
    modifiers(shiftMask);
    key(KEY_INSERT, true);
    key(KEY_INSERT, false);
    key(KEY_LEFTSHIFT, false);
    modifiers(0);
    return session_->flush();
}

bool WaylandKeyboard::typeText(std::string_view text) {
    const auto characters = typedCharacters(text);
    std::size_t start = 0;
    while (start < characters.size()) {
        // The next run whose distinct characters fit one keymap.
        std::vector<char32_t> keys;
        std::size_t end = start;
        for (; end < characters.size(); ++end) {
            const char32_t c = characters[end];
            if (c == U'\n' || c == U'\t') continue;
            if (std::find(keys.begin(), keys.end(), c) != keys.end()) continue;
            // The character that does not fit is left for the next run. With 130 distinct letters,
            // an "a" and the same 130 again, the runs are 100, then 30 + 1 + 69, then 61
            // characters. A run always takes at least one character, since keys starts empty, so
            // the outer loop ends.
            if (keys.size() == charactersPerKeymap) break;
            keys.push_back(c);
        }
        if (!uploadKeymap(keys)) return false;
        for (std::size_t i = start; i < end; ++i) {
            const char32_t c = characters[i];
            std::uint32_t code = 0;
            if (c == U'\n') {
                code = KEY_ENTER;
            } else if (c == U'\t') {
                code = KEY_TAB;
            } else {
                // Always found: the loop above put each character of this run, other than line
                // feeds and tabs, into keys.
                const auto at = std::find(keys.begin(), keys.end(), c);
                code = characterKey(static_cast<std::size_t>(at - keys.begin()));
            }
            key(code, true);
            key(code, false);
        }
        if (!session_->flush()) return false;
        start = end;
    }
    return session_->flush();
}

}  // namespace platform::events
