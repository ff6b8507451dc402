/*
 * Converts stored preference values to enums, numbers and Booleans and back. A getter fetches the
 * value from the store, interprets it and falls back to a fixed default when the key is missing;
 * names that are not recognised fall back as well. Numbers and Booleans pass through tolerant
 * readings that also accept values stored as another type. Separate functions give the hold key
 * its code, flag bit and on-screen name, and one creates the support folder.
 */
#include "voxtil/dictation/Settings.h"

#include <cctype>
#include <cmath>
#include <limits>

#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/Directories.h"
#include "platform/foundation/UserDefaults.h"

namespace voxtil {
namespace {

// These names are part of the stored format: after a rename, values saved under the old name would
// no longer be found.
constexpr const char* holdKeyKey = "holdKey";
constexpr const char* modelKey = "model";
constexpr const char* micReadinessKey = "micReadiness";
constexpr const char* polishLevelKey = "polishLevel";
constexpr const char* polishWaitKey = "polishWait";
constexpr const char* localCleanupKey = "localCleanupEnabled";
constexpr const char* polishEnabledKey = "polishEnabled";

// Compares with the same raw values that the setters write, so the two directions cannot drift
// apart. An enum case left out of its array could be stored but not read back.
template <class E, std::size_t N>
std::optional<E> fromRaw(const std::array<E, N>& cases, std::string_view raw) {
    for (E value : cases) {
        if (rawValue(value) == raw) return value;
    }
    return std::nullopt;
}

// Reads a leading decimal integer the way a text's integer value is read: leading white space, an
// optional sign, digits; nothing readable gives 0.
std::int64_t leadingInteger(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const int digit = text[i] - '0';
        // Tests before multiplying, so the next step cannot overflow. At 922337203685477580 a
        // digit 7 still fits and gives the largest value, while an 8 returns the limit; with a
        // minus sign that limit is the exact minimum.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
            return negative ? std::numeric_limits<std::int64_t>::min()
                            : std::numeric_limits<std::int64_t>::max();
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

// A text's Boolean value: after leading white space, an optional sign and leading zeros, "Y", "y",
// "T", "t" or a digit 1 to 9 mean true; anything else false.
bool textBoolean(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    // Text such as "-00" has nothing left after its sign and zeros and is false.
    if (i >= text.size()) return false;
    const char c = text[i];
    // Only this one character counts, so "yellow" is true and "on" is false.
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

}  // namespace

std::string_view rawValue(HoldKey key) {
    switch (key) {
        case HoldKey::rightOption:
            return "rightOption";
        case HoldKey::rightCommand:
            return "rightCommand";
        case HoldKey::fn:
            return "fn";
    }
    // Reached only by a value outside the enum, for example from a cast. It names the same key
    // that holdKey() falls back to.
    return "rightOption";
}

std::string_view rawValue(ModelChoice model) {
    switch (model) {
        case ModelChoice::wren3Clean:
            return "wren3Clean";
        case ModelChoice::v2:
            return "v2";
        case ModelChoice::summit:
            return "summit";
    }
    return "wren3Clean";
}

std::string_view rawValue(MicReadiness readiness) {
    switch (readiness) {
        case MicReadiness::onDemand:
            return "onDemand";
        case MicReadiness::linger:
            return "linger";
        case MicReadiness::always:
            return "always";
    }
    return "linger";
}

std::string_view rawValue(PolishLevel level) {
    switch (level) {
        case PolishLevel::grammar:
            return "grammar";
        case PolishLevel::clean:
            return "clean";
        case PolishLevel::custom:
            return "custom";
    }
    return "clean";
}

// The enumerators are the waits in milliseconds, so `medium` is stored as 800.
std::int64_t rawValue(PolishWait wait) {
    return static_cast<std::int64_t>(wait);
}

std::optional<HoldKey> holdKeyFromRawValue(std::string_view raw) {
    return fromRaw(allHoldKeys, raw);
}
std::optional<ModelChoice> modelChoiceFromRawValue(std::string_view raw) {
    return fromRaw(allModelChoices, raw);
}
std::optional<MicReadiness> micReadinessFromRawValue(std::string_view raw) {
    return fromRaw(allMicReadiness, raw);
}
std::optional<PolishLevel> polishLevelFromRawValue(std::string_view raw) {
    return fromRaw(allPolishLevels, raw);
}

// polishWait() does not use this function but has its own switch, so a new wait has to be added in
// both places.
std::optional<PolishWait> polishWaitFromRawValue(std::int64_t raw) {
    for (PolishWait wait : allPolishWaits) {
        if (rawValue(wait) == raw) return wait;
    }
    return std::nullopt;
}

// Keep this in step with modifierMask(): the code tells which key an event is about, the mask
// whether that key is down.
std::uint16_t keyCode(HoldKey key) {
    switch (key) {
        case HoldKey::rightOption:
            return 0x3D;
        case HoldKey::rightCommand:
            return 0x36;
        case HoldKey::fn:
            return 0x3F;
    }
    return 0x3D;
}

std::uint64_t modifierMask(HoldKey key) {
    switch (key) {
        case HoldKey::rightOption:
            return 0x40;
        case HoldKey::rightCommand:
            return 0x10;
        case HoldKey::fn:
            return 0x800000;
    }
    return 0x40;
}

std::string_view displayName(HoldKey key) {
    switch (key) {
        case HoldKey::rightOption:
            return "Right Alt";
        case HoldKey::rightCommand:
            return "Right Super";
        case HoldKey::fn:
            return "Fn";
    }
    return "Right Alt";
}

std::string holdKeyMissingText(HoldKey key) {
    return std::string(displayName(key)) + " is not on this keyboard. Choose another hold key.";
}

// Only a reference is kept, so the store must outlive this object.
Settings::Settings(platform::foundation::UserDefaults& defaults) : defaults_(defaults) {}

// Built on the first call; C++ runs this initialisation once even when several threads arrive
// together.
Settings& Settings::shared() {
    static Settings settings(platform::foundation::UserDefaults::standard());
    return settings;
}

std::optional<std::string> Settings::text(const char* key) const {
    return defaults_.string(key);
}

// Nothing means that the key is missing, which lets the caller apply its default. A value that is
// present gives a number whatever its type.
std::optional<std::int64_t> Settings::integerReading(const char* key) const {
    auto value = defaults_.object(key);
    if (!value) return std::nullopt;
    // A whole number out of the signed range reads as 0, like a fractional number out of range.
    if (value->is_number_integer()) return platform::foundation::jsonInteger(*value).value_or(0);
    if (value->is_number_float()) {
        const double number = value->get<double>();
        // Converting a non-finite or too large double to an integer is undefined in C++, so such
        // values are caught first. The bound lies a little inside the true limit of about
        // 9.223e18.
        if (!std::isfinite(number)) return 0;
        if (number >= 9.2e18 || number <= -9.2e18) return 0;
        // Drops the fraction, so 400.9 becomes 400.
        return static_cast<std::int64_t>(number);
    }
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    if (value->is_string()) return leadingInteger(value->get<std::string>());
    // An array or object ends here as 0, which callers cannot tell from a stored 0.
    return 0;
}

std::optional<bool> Settings::booleanReading(const char* key) const {
    auto value = defaults_.object(key);
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    // Compared as a double, so 0.5 is true although integerReading() would cut it to 0.
    if (value->is_number()) return value->get<double>() != 0.0;
    if (value->is_string()) return textBoolean(value->get<std::string>());
    return false;
}

// A missing key and an unknown name both give the default. The getters for the model, the
// microphone and the polish level work the same way.
HoldKey Settings::holdKey() const {
    auto raw = text(holdKeyKey);
    return raw ? holdKeyFromRawValue(*raw).value_or(HoldKey::rightOption) : HoldKey::rightOption;
}

void Settings::setHoldKey(HoldKey key) {
    defaults_.set(holdKeyKey, std::string(rawValue(key)));
}

ModelChoice Settings::model() const {
    auto raw = text(modelKey);
    return raw ? modelChoiceFromRawValue(*raw).value_or(ModelChoice::wren3Clean) : ModelChoice::wren3Clean;
}

void Settings::setModel(ModelChoice model) {
    defaults_.set(modelKey, std::string(rawValue(model)));
}

MicReadiness Settings::micReadiness() const {
    auto raw = text(micReadinessKey);
    return raw ? micReadinessFromRawValue(*raw).value_or(MicReadiness::linger) : MicReadiness::linger;
}

void Settings::setMicReadiness(MicReadiness readiness) {
    defaults_.set(micReadinessKey, std::string(rawValue(readiness)));
}

PolishLevel Settings::polishLevel() const {
    auto raw = text(polishLevelKey);
    return raw ? polishLevelFromRawValue(*raw).value_or(PolishLevel::clean) : PolishLevel::clean;
}

void Settings::setPolishLevel(PolishLevel level) {
    defaults_.set(polishLevelKey, std::string(rawValue(level)));
}

PolishWait Settings::polishWait() const {
    auto raw = integerReading(polishWaitKey);
    if (!raw) return PolishWait::long_;
    // A missing key gives the longest wait, but a stored 0 gives none, and so does text that
    // cannot be read as a number. Other numbers are not rounded to a neighbour: 600 gives the
    // longest wait.
    switch (*raw) {
        case 0:
            return PolishWait::none;
        case 400:
            return PolishWait::short_;
        case 800:
            return PolishWait::medium;
        default:
            return PolishWait::long_;
    }
}

void Settings::setPolishWait(PolishWait wait) {
    defaults_.set(polishWaitKey, rawValue(wait));
}

bool Settings::localCleanupEnabled() const {
    // The default replaces only a missing key; a stored "no" reads as false and stays false.
    return booleanReading(localCleanupKey).value_or(true);
}

void Settings::setLocalCleanupEnabled(bool enabled) {
    defaults_.set(localCleanupKey, enabled);
}

bool Settings::polishEnabled() const {
    return booleanReading(polishEnabledKey).value_or(false);
}

void Settings::setPolishEnabled(bool enabled) {
    defaults_.set(polishEnabledKey, enabled);
}

std::filesystem::path Settings::supportDirectory() {
    auto directory = platform::foundation::Directories::applicationSupport() / "Voxtil";
    std::error_code error;
    // The error_code form reports a failure without throwing, and a folder that already exists is
    // no failure. The path is returned either way, so a caller cannot conclude from it that the
    // folder exists.
    std::filesystem::create_directories(directory, error);
    return directory;
}

}  // namespace voxtil
