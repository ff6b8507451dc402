#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::foundation {
class UserDefaults;
}

namespace voxtil {

// The key held to dictate.
enum class HoldKey { rightOption, rightCommand, fn };
// Which speech model the transcriber loads.
enum class ModelChoice { wren3Clean, v2, summit };
// How long the microphone stays open between dictations.
enum class MicReadiness { onDemand, linger, always };
// What the cloud polish is asked to do.
enum class PolishLevel { grammar, clean, custom };
// How long a release waits for the cloud result before pasting, in milliseconds. `short` and `long`
// are C++ keywords, hence the trailing underscores.
enum class PolishWait : std::int64_t { none = 0, short_ = 400, medium = 800, long_ = 1500 };

inline constexpr std::array<HoldKey, 3> allHoldKeys{HoldKey::rightOption, HoldKey::rightCommand, HoldKey::fn};
inline constexpr std::array<ModelChoice, 3> allModelChoices{ModelChoice::wren3Clean, ModelChoice::v2,
                                                            ModelChoice::summit};
inline constexpr std::array<MicReadiness, 3> allMicReadiness{MicReadiness::onDemand, MicReadiness::linger,
                                                             MicReadiness::always};
inline constexpr std::array<PolishLevel, 3> allPolishLevels{PolishLevel::grammar, PolishLevel::clean,
                                                            PolishLevel::custom};
inline constexpr std::array<PolishWait, 4> allPolishWaits{PolishWait::none, PolishWait::short_,
                                                          PolishWait::medium, PolishWait::long_};

std::string_view rawValue(HoldKey key);
std::string_view rawValue(ModelChoice model);
std::string_view rawValue(MicReadiness readiness);
std::string_view rawValue(PolishLevel level);
std::int64_t rawValue(PolishWait wait);

// Exact, case-sensitive raw values only; anything else gives nothing.
std::optional<HoldKey> holdKeyFromRawValue(std::string_view raw);
std::optional<ModelChoice> modelChoiceFromRawValue(std::string_view raw);
std::optional<MicReadiness> micReadinessFromRawValue(std::string_view raw);
std::optional<PolishLevel> polishLevelFromRawValue(std::string_view raw);
std::optional<PolishWait> polishWaitFromRawValue(std::int64_t raw);

// The virtual key code that the hold key's modifier-change events carry.
std::uint16_t keyCode(HoldKey key);
// The modifier-flags bit that is set while the hold key is down.
std::uint64_t modifierMask(HoldKey key);
// The hold key as the status line names it, by the names printed on a Linux keyboard's keys: "Right Alt"
// (AltGr on many layouts), "Right Super", "Fn". The raw values keep their own names.
std::string_view displayName(HoldKey key);
// Shown instead of the usual hint when no key of the keyboard sends the chosen hold key.
std::string holdKeyMissingText(HoldKey key);

// The application's typed view of the user's preferences. Keeps no copy of any value: every read
// goes to the store, so what the menu or the settings page wrote is seen by the next reader.
// Setters write the raw value and notify nobody; the writer calls the controller's reaction itself.
class Settings {
public:
    explicit Settings(platform::foundation::UserDefaults& defaults);

    // The process-wide instance over the standard defaults store.
    static Settings& shared();

    HoldKey holdKey() const;
    void setHoldKey(HoldKey key);
    ModelChoice model() const;
    void setModel(ModelChoice model);
    MicReadiness micReadiness() const;
    void setMicReadiness(MicReadiness readiness);
    PolishLevel polishLevel() const;
    void setPolishLevel(PolishLevel level);
    PolishWait polishWait() const;
    void setPolishWait(PolishWait wait);
    bool localCleanupEnabled() const;
    void setLocalCleanupEnabled(bool enabled);
    bool polishEnabled() const;
    void setPolishEnabled(bool enabled);

    platform::foundation::UserDefaults& defaults() const { return defaults_; }

    // The application's support folder ("Voxtil" under the data home), created on every access;
    // a failure to create it is ignored.
    static std::filesystem::path supportDirectory();

    // The built-in contents of "style.txt": every line a comment, so the file means nothing until
    // the user writes instructions of their own.
    static constexpr std::string_view styleTemplate =
        "# Custom instructions for \"Follow my custom instructions\". Lines starting with # are ignored.\n"
        "# Write in plain language how you want your dictation written. Examples:\n"
        "#\n"
        "#   Write in short, direct sentences. British spelling.\n"
        "#   Turn lists I speak into bullet points.\n"
        "#   Keep technical terms and code names exactly as I say them.\n";

private:
    std::optional<std::string> text(const char* key) const;
    // The store's readings of a value of another type, as the platform's defaults store does them.
    std::optional<std::int64_t> integerReading(const char* key) const;
    std::optional<bool> booleanReading(const char* key) const;

    platform::foundation::UserDefaults& defaults_;
};

}  // namespace voxtil
