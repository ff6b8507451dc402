/*
 * Checks how polish settings are read from disk and how the default file is written. Whole
 * PolishConfig values are compared in most checks, so a field that changes by accident fails the
 * test too. Most tests pass a path inside their own temporary folder; one redirects the data home
 * instead, so that the overloads without arguments can run away from the user's real settings.
 */
#include "voxtil/cleanup/PolishConfig.h"

#include <gtest/gtest.h>

#include "platform/foundation/Directories.h"
#include "platform/foundation/FileIO.h"
#include "testing/TemporaryDirectory.h"

namespace voxtil {
namespace {

using nlohmann::json;

// Starts from the defaults, so an expected value names only the fields that differ. The parameter
// is a plain function pointer: a lambda passed here cannot capture anything.
PolishConfig with(void (*change)(PolishConfig&)) {
    PolishConfig config;
    change(config);
    return config;
}

TEST(PolishConfigTest, DefaultsWithoutAFileAndAWrittenDefaultFile) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "polish.json";
    EXPECT_EQ(PolishConfig::load(file), PolishConfig{});
    // Spelled out as a literal because the comparison above takes both sides from the same
    // defaults and would hold whatever they were.
    EXPECT_EQ(PolishConfig{}.extra, json::parse(R"({"reasoning_effort": "none", "temperature": 0,
        "max_completion_tokens": 400, "service_tier": "fast"})"));

    PolishConfig::writeDefaultIfMissing(file);
    // The exact text matters because users edit this file. The JSON library keeps object keys
    // sorted, so "api" comes before "base_url" although the code lists them the other way round.
    EXPECT_EQ(platform::foundation::readFile(file),
              "{\n"
              "  \"api\": \"chat\",\n"
              "  \"base_url\": \"https://api.openai.com/v1\",\n"
              "  \"extra\": {\n"
              "    \"max_completion_tokens\": 400,\n"
              "    \"reasoning_effort\": \"none\",\n"
              "    \"service_tier\": \"fast\",\n"
              "    \"temperature\": 0\n"
              "  },\n"
              "  \"model\": \"gpt-6-luna\"\n"
              "}");
    EXPECT_EQ(PolishConfig::load(file), PolishConfig{});

    // An existing file is never touched, whatever it holds.
    platform::foundation::writeFileAtomically(file, "{\"model\": \"mine\"}");
    PolishConfig::writeDefaultIfMissing(file);
    EXPECT_EQ(platform::foundation::readFile(file), "{\"model\": \"mine\"}");
    EXPECT_EQ(PolishConfig::load(file).model, "mine");
}

TEST(PolishConfigTest, ReadsEachFieldOnItsOwn) {
    struct Case {
        std::string file;
        PolishConfig config;
    };
    // A bad field costs only itself, while a file that does not parse to an object costs
    // everything: the deeply nested row loses its valid "m" as well. Non-empty text is taken
    // unchecked and untrimmed, hence "soap" and " padded ", and unknown keys such as "other" are
    // ignored. An object for "extra" replaces the four default fields as a whole instead of
    // merging with them.
    const Case cases[] = {
        {R"({"model": ""})", PolishConfig{}},
        {R"({"model": 5})", PolishConfig{}},
        {R"({"base_url": "http://127.0.0.1:9/v1/"})",
         with([](PolishConfig& c) { c.baseURL = "http://127.0.0.1:9/v1/"; })},
        {R"({"api": "responses", "model": "m", "other": [1]})", with([](PolishConfig& c) {
             c.api = "responses";
             c.model = "m";
         })},
        {R"({"api": "soap"})", with([](PolishConfig& c) { c.api = "soap"; })},
        {R"({"base_url": " padded "})", with([](PolishConfig& c) { c.baseURL = " padded "; })},
        {R"({"extra": {}})", with([](PolishConfig& c) { c.extra = json::object(); })},
        {R"({"extra": []})", PolishConfig{}},
        {R"({"extra": "fast"})", PolishConfig{}},
        {R"({"extra": {"service_tier": null, "n": [1, {"x": true}], "t": 0.5}})", with([](PolishConfig& c) {
             c.extra = json::parse(R"({"service_tier": null, "n": [1, {"x": true}], "t": 0.5})");
         })},
        {"not json at all", PolishConfig{}},
        {"[1, 2, 3]", PolishConfig{}},
        {"{\"model\": \"caf\xE9\"}", PolishConfig{}},  // not UTF-8
        {"", PolishConfig{}},
        // "extra" goes into every request: nesting past any sensible depth reads as malformed, so
        // copying and sending it cannot exhaust the stack.
        {R"({"model": "m", "extra": {"a": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}}",
         PolishConfig{}},
    };
    testing::TemporaryDirectory folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto file = folder.write("polish.json", c.file);
        EXPECT_EQ(PolishConfig::load(file), c.config);
        // The loaded value equals the expected one, so this also holds "extra" to an object after
        // rows that supply an array or a string.
        EXPECT_TRUE(c.config.extra.is_object());
    }
}

TEST(PolishConfigTest, LivesInTheSupportFolder) {
    testing::TemporaryDirectory data;
    // Must stay alive for all the calls below, which find the folder through it.
    platform::foundation::ScopedDirectoryOverride home(platform::foundation::Directories::Kind::dataHome,
                                                       data.path());
    EXPECT_EQ(PolishConfig::file(), data.path() / "Voxtil" / "polish.json");
    EXPECT_EQ(PolishConfig::load(), PolishConfig{});
    PolishConfig::writeDefaultIfMissing();
    ASSERT_TRUE(std::filesystem::exists(data.path() / "Voxtil" / "polish.json"));
    data.write("Voxtil/polish.json", R"({"model": "edited"})");
    EXPECT_EQ(PolishConfig::load().model, "edited");
}

// The look for the file and the write are two steps; whatever stands at the name by the time of the
// write is kept. A link whose target is gone (a settings folder not mounted yet) is such an entry:
// it is not a file, yet replacing it would cut the user's link.
TEST(PolishConfigTest, TheDefaultFileNeverReplacesWhatStandsAtItsName) {
    testing::TemporaryDirectory folder;
    const auto file = folder / "polish.json";
    // exists() follows links and reports false for this one, so the early return is not taken and
    // the write itself has to refuse.
    std::filesystem::create_symlink(folder / "elsewhere" / "polish.json", file);
    PolishConfig::writeDefaultIfMissing(file);
    // symlink_status looks at the link itself; status would follow it to the absent target.
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(file)));
    EXPECT_EQ(std::filesystem::read_symlink(file), folder / "elsewhere" / "polish.json");
    // The link is the one entry: a temporary file left by the refused write would make it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(PolishConfigTest, AFailedWriteLeavesNoFile) {
    testing::TemporaryDirectory folder;
    // With the parent folder absent the write fails, and the call must swallow that failure.
    const auto file = folder / "missing-folder" / "polish.json";
    PolishConfig::writeDefaultIfMissing(file);
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace voxtil
