/*
 * Tests the stream reader first on single lines, then on lines cut at different places, then at
 * the length limit, and last on answers streamed from a local test server. The small delegate
 * class joins the network layer to the reader for that last part. The tests also fix what the
 * reader leaves behind: after finish() it is empty and can take a new line.
 */
#include "voxtil/cleanup/PolishStream.h"

#include <gtest/gtest.h>

#include "platform/net/URLSession.h"
#include "testing/TemporaryDirectory.h"
#include "testing/openai/OpenAIServer.h"

namespace voxtil {
namespace {

using Event = PolishStream::Event;

TEST(PolishStreamTest, ParsesDataLinesOfBothInterfaces) {
    struct Case {
        std::string line;
        std::optional<Event> event;
    };
    // Event{} and nullopt are different results: the first is a JSON object with nothing of use in
    // it, the second a line that holds no object at all. A count given as the text "12" reads as
    // 0, yet the usage is still reported.
    const Case cases[] = {
        {R"(data: {"choices":[{"delta":{"content":"Hel"}}],"service_tier":"fast"})",
         Event{"Hel", "fast", {}}},
        {R"(data: {"choices":[{"delta":{"role":"assistant","content":""}}]})", Event{"", {}, {}}},
        {R"(data: {"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3}})",
         Event{{}, {}, PolishStream::Usage{12, 3}}},
        {R"(data: {"usage":{"prompt_tokens":"12"}})", Event{{}, {}, PolishStream::Usage{0, 0}}},
        // Past the signed range a count wrapped round to a negative one.
        {R"(data: {"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":9223372036854775808}})",
         Event{{}, {}, PolishStream::Usage{0, 0}}},
        {R"(data: {"usage":{"prompt_tokens":9223372036854775807,"completion_tokens":7}})",
         Event{{}, {}, PolishStream::Usage{9223372036854775807, 7}}},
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
    // Holds the awkward parts together: blank lines between events, both kinds of line ending, the
    // closing marker in the middle and a last line without a break.
    const std::string stream =
        "data: {\"choices\":[{\"delta\":{\"content\":\"Hello\"}}]}\n\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\" there\"}}]}\r\n\r\n"
        "data: [DONE]\n\n"
        "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}";
    // Pieces of one byte cut at each possible place, also between "\r" and "\n". Pieces of seven
    // cut inside words and prefixes, and the last size delivers everything in one call.
    for (std::size_t size : {std::size_t(1), std::size_t(7), stream.size()}) {
        SCOPED_TRACE(size);
        PolishStream reader;
        std::vector<Event> events;
        for (std::size_t at = 0; at < stream.size(); at += size) {
            for (auto& event : reader.feed(std::string_view(stream).substr(at, size)))
                events.push_back(event);
        }
        // Stops the test on a wrong count, since the lines below index into the vector.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].content, "Hello");
        EXPECT_EQ(events[1].content, " there");
        // The usage line has no break, so feed() must hold it back and only finish() may give it
        // out.
        const auto last = reader.finish();
        ASSERT_EQ(last.size(), 1u);
        EXPECT_EQ(last[0].usage, (PolishStream::Usage{1, 2}));
        // The first call emptied the reader, so the same line must not come out twice.
        EXPECT_TRUE(reader.finish().empty());
    }
}

// A line is held until its line break arrives; one that passes the limit first is dropped like a
// broken line, whether it arrives whole or in pieces, and the lines after it read as usual.
TEST(PolishStreamTest, ALineLongerThanTheLimitIsSkipped) {
    auto line = [](std::size_t size) {
        std::string text = "data: {\"choices\":[{\"delta\":{\"content\":\"long\"}}]}";
        // Pads with spaces, which JSON allows after a value, so a line of any size stays valid and
        // only its length can make the reader drop it.
        text.resize(size, ' ');
        return text;
    };
    const std::string next = "data: {\"choices\":[{\"delta\":{\"content\":\"next\"}}]}\n";
    const std::size_t limit = PolishStream::maxLineBytes;
    struct Case {
        std::size_t lineSize;
        std::size_t readSize;
        std::vector<std::string> contents;
    };
    // The read sizes in the first and third case cover the whole stream at once. With reads of
    // 4096 the limit is filled by exactly 256 of them: at the limit the next read starts with the
    // break and the line is kept, one byte more and that read brings a character too many. In the
    // last case the skipping has to last over many reads.
    const Case cases[] = {
        {limit, limit + next.size() + 1, {"long", "next"}},
        {limit, 4096, {"long", "next"}},
        {limit + 1, limit + next.size() + 2, {"next"}},
        {limit + 1, 4096, {"next"}},
        {3 * limit, 65536, {"next"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lineSize << " in reads of " << c.readSize);
        const std::string stream = line(c.lineSize) + "\n" + next;
        PolishStream reader;
        std::vector<std::string> contents;
        for (std::size_t at = 0; at < stream.size(); at += c.readSize) {
            // An event without content would show up as "?" and fail the comparison instead of
            // passing unnoticed.
            for (auto& event : reader.feed(std::string_view(stream).substr(at, c.readSize)))
                contents.push_back(event.content.value_or("?"));
        }
        EXPECT_TRUE(reader.finish().empty());
        EXPECT_EQ(contents, c.contents);
    }
    // An overlong last line without a line break gives nothing at the end either.
    PolishStream reader;
    EXPECT_TRUE(reader.feed(line(limit + 1)).empty());
    EXPECT_TRUE(reader.finish().empty());
    // finish() also ended the skipping, so the same reader takes the next line normally.
    EXPECT_EQ(reader.feed(next).size(), 1u);
}

// Feeds every received piece of a streamed answer to the reader, as it arrives.
class StreamReader final : public platform::net::DataTaskDelegate {
public:
    // The view is only needed during the call, because the reader copies what it must keep of an
    // unfinished line.
    void didReceiveData(std::span<const std::uint8_t> bytes) override {
        for (auto& event :
             stream.feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
            events.push_back(std::move(event));
        }
    }
    PolishStream stream;
    // Gathers the events of all calls in the order they arrived, which the test relies on when it
    // joins the text and looks at the first and last event.
    std::vector<Event> events;
};

TEST(PolishStreamTest, ReadsStreamedAnswersOfBothInterfaces) {
    ::testing::ScopedEnvironment noProxy("http_proxy", nullptr);
    ::testing::OpenAIServer server;
    struct Case {
        std::string path;
        std::string body;
        std::string text;
    };
    // Both interfaces get the same dictation and must give the same text, though their events are
    // built differently.
    const Case cases[] = {
        {"/chat/completions",
         R"({"model": "m", "stream": true, "messages": [{"role": "user", "content": "<dictation>send it now</dictation>"}]})",
         "Send it now."},
        {"/responses", R"({"model": "m", "stream": true, "input": "<dictation>send it now</dictation>"})",
         "Send it now."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        platform::net::URLRequest request(*platform::net::URL::parse(server.baseURL() + c.path), 10);
        request.httpMethod = "POST";
        request.setValue("application/json", "Content-Type");
        request.httpBody = c.body;
        // Declared before the task that holds a pointer to it, so it is destroyed after the task.
        StreamReader reader;
        auto task = platform::net::URLSession().dataTask(request, &reader);
        EXPECT_EQ(task->run().statusCode, 200);
        // Only after run() has returned are all the bytes in, so a last line without a break can
        // be collected now.
        for (auto& event : reader.stream.finish()) reader.events.push_back(std::move(event));

        std::string text;
        // Events that carry only a tier or a usage have no content and add nothing to the text.
        for (const auto& event : reader.events) text += event.content.value_or("");
        EXPECT_EQ(text, c.text);
        // The tier is expected in the first event and the usage in the last, so this also checks
        // that the order was kept.
        if (c.path == "/chat/completions") {
            EXPECT_EQ(reader.events.front().serviceTier, "default");
            EXPECT_EQ(reader.events.back().usage, (PolishStream::Usage{10, 5}));
        }
    }
}

}  // namespace
}  // namespace voxtil
