#include "platform/events/KeyboardLayout.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <linux/input.h>

#include <map>

#include "testing/TemporaryDirectory.h"

namespace platform::events {
namespace {

XkbNames named(std::string layout, std::string variant = {}, std::string options = {}) {
    return {"evdev", "pc105", std::move(layout), std::move(variant), std::move(options)};
}

// The keys come from the installed XKB layouts themselves: on Dvorak "v" is typed by the key a US
// keyboard has "." on, and the V position types "k".
TEST(KeyboardLayoutTest, TheKeyThatTypesASymbolFollowsTheLayout) {
    struct Case {
        XkbNames names;
        std::uint32_t keysym;
        std::uint16_t usual;
        std::optional<std::uint16_t> key;
    };
    const Case cases[] = {
        {named("us"), XK_v, KEY_V, KEY_V},
        {named("us", "dvorak"), XK_v, KEY_V, KEY_DOT},
        {named("us", "dvorak"), XK_k, KEY_K, KEY_V},
        {named("de"), XK_v, KEY_V, KEY_V},
        {named("fr"), XK_a, KEY_A, KEY_Q},
        // Without a "v" in the layout in use, another layout's key, where shortcuts are matched.
        {named("ru,us"), XK_v, KEY_V, KEY_V},
        {named("us,us", ",dvorak"), XK_v, KEY_V, KEY_V},
        {named("ru"), XK_v, KEY_V, std::nullopt},
        // Control moved by an option is found where it went.
        {named("us", "", "ctrl:swapcaps"), XK_Control_L, KEY_LEFTCTRL, KEY_CAPSLOCK},
        {named("us", "", "ctrl:nocaps"), XK_Control_L, KEY_LEFTCTRL, KEY_LEFTCTRL},
        {named("us"), XK_Insert, KEY_INSERT, KEY_INSERT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names.layout + "(" + c.names.variant + ") " + c.names.options);
        const auto layout = KeyboardLayout::fromNames(c.names);
        ASSERT_TRUE(layout) << "xkb-data must be installed";
        EXPECT_EQ(layout->keyFor(c.keysym, c.usual), c.key);
    }

    const auto both = KeyboardLayout::fromNames(named("us,us", ",dvorak"));
    ASSERT_TRUE(both);
    EXPECT_EQ(both->keysFor(XK_v, KEY_V), (std::vector<std::uint16_t>{KEY_V, KEY_DOT}));
    EXPECT_EQ(both->keysFor(XK_Control_L, KEY_LEFTCTRL), (std::vector<std::uint16_t>{KEY_LEFTCTRL}));
    EXPECT_FALSE(KeyboardLayout::fromNames(named("no-such-layout")));
}

// Without a display the layout comes from the XKB_DEFAULT_* environment, else from the system's
// keyboard settings as Debian writes them; with neither there is nothing to go by.
TEST(KeyboardLayoutTest, TheSessionsLayoutComesFromTheEnvironmentElseTheSystemSettings) {
    testing::TemporaryDirectory folder("layout");
    const auto dvorak = folder.write("dvorak",
                                     "# KEYBOARD CONFIGURATION FILE\n\n"
                                     "XKBMODEL=\"pc105\"\nXKBLAYOUT=\"us\"\n"
                                     "XKBVARIANT=\"dvorak\"\nXKBOPTIONS=\"\"\n\nBACKSPACE=\"guess\"\n");
    const auto bare = folder.write("bare", "  XKBLAYOUT = de\nXKBVARIANT='nodeadkeys'\n");
    const auto none = folder.write("none", "XKBMODEL=\"pc105\"\n# XKBLAYOUT=\"us\"\n");
    EXPECT_EQ(xkbNamesFromFile(dvorak), (XkbNames{"", "pc105", "us", "dvorak", ""}));
    EXPECT_EQ(xkbNamesFromFile(bare), (XkbNames{"", "", "de", "nodeadkeys", ""}));
    EXPECT_EQ(xkbNamesFromFile(none), std::nullopt);
    EXPECT_EQ(xkbNamesFromFile(folder / "missing"), std::nullopt);

    using Environment = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        Environment environment;
        std::filesystem::path settings;
        std::optional<std::uint16_t> v;
    };
    const Case cases[] = {
        {"the environment first",
         {{"XKB_DEFAULT_LAYOUT", "us"}, {"XKB_DEFAULT_VARIANT", "dvorak"}},
         bare,
         KEY_DOT},
        {"the settings", {}, dvorak, KEY_DOT},
        {"the settings when the environment names no layout",
         {{"XKB_DEFAULT_VARIANT", "dvorak"}},
         bare,
         KEY_V},
        {"an unknown layout in the environment", {{"XKB_DEFAULT_LAYOUT", "no-such-layout"}}, dvorak, KEY_DOT},
        {"nothing", {}, folder / "missing", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LayoutSources sources;
        sources.display = std::nullopt;
        sources.environment = [&c](const char* name) {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        };
        sources.settings = c.settings;
        const auto layout = sessionKeyboardLayout(sources);
        EXPECT_EQ(layout ? layout->keyFor(XK_v, KEY_V) : std::nullopt, c.v);
    }
}

}  // namespace
}  // namespace platform::events
