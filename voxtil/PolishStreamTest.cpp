/*
 * Checks how a streamed reply is turned into events, first line by line through `parseLine`, then
 * as chunks of bytes through `feed` and `finish`, where a line may be cut anywhere.
 */
#include "voxtil/PolishStream.h"

#include <gtest/gtest.h>

namespace voxtil {
namespace {

using Event = PolishStream::Event;

TEST(PolishStreamTest, ParsesDataLinesOfBothInterfaces) {
    struct Case {
        std::string line;
        std::optional<Event> event;
    };
    // No value means the line carries no JSON object after "data: ". An event without fields means
    // the object was read but held nothing of use. Fields of the wrong type are no error: a
    // `prompt_tokens` of "12" counts as 0, and a numeric `service_tier` is left out.
    const Case cases[] = {
        {R"(data: {"choices":[{"delta":{"content":"Hel"}}],"service_tier":"fast"})", Event{"Hel", "fast", {}}},
        {R"(data: {"choices":[{"delta":{"role":"assistant","content":""}}]})", Event{"", {}, {}}},
        {R"(data: {"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3}})",
         Event{{}, {}, PolishStream::Usage{12, 3}}},
        {R"(data: {"usage":{"prompt_tokens":"12"}})", Event{{}, {}, PolishStream::Usage{0, 0}}},
        {R"(data: {"service_tier":5})", Event{}},
        {R"(data: {"type":"response.output_text.delta","delta":"lo"})", Event{"lo", {}, {}}},
        {R"(data: {"type":"response.completed","response":{}})", Event{}},
        {"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r", Event{"x", {}, {}}},
        {"data: [DONE]", std::nullopt},
        {"data: {broken", std::nullopt},
        {"data: [1,2]", std::nullopt},
        {"event: response.output_text.delta", std::nullopt},
        {"data:{\"a\":1}", std::nullopt},  // the prefix includes its space
        {": keep-alive", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(PolishStream::parseLine(c.line), c.event);
    }
}

TEST(PolishStreamTest, JoinsLinesSplitAcrossReads) {
    // The second event ends in CR LF, and the last line has no line break at all, so only `finish`
    // can deliver it.
    const std::string stream =
        "data: {\"choices\":[{\"delta\":{\"content\":\"Hello\"}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\" there\"}}]}\r\n\r\n"
        "data: [DONE]\n\n"
        "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}";
    for (std::size_t size : {std::size_t(1), std::size_t(7), stream.size()}) {
        SCOPED_TRACE(size);
        PolishStream reader;
        std::vector<Event> events;
        for (std::size_t at = 0; at < stream.size(); at += size) {
            for (auto& event : reader.feed(std::string_view(stream).substr(at, size))) events.push_back(event);
        }
        // Blank lines and "[DONE]" give no event, and the usage line is still held back, which
        // leaves the two content events.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].content, "Hello");
        EXPECT_EQ(events[1].content, " there");
        const auto last = reader.finish();
        ASSERT_EQ(last.size(), 1u);
        EXPECT_EQ(last[0].usage, (PolishStream::Usage{1, 2}));
        // The first `finish` used up the held line, so a second one has nothing to give.
        EXPECT_TRUE(reader.finish().empty());
    }
}

}  // namespace
}  // namespace voxtil
