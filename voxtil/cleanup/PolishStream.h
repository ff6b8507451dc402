#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxtil {

// Reads a streamed answer of an OpenAI-compatible service: server-sent event lines, each event's
// data a JSON object. Bytes go in as they arrive, in pieces of any size; complete lines come out
// parsed. Handles the chat-completions stream (choices[0].delta.content, "service_tier", "usage")
// and the responses stream ("response.output_text.delta" events).
class PolishStream {
public:
    struct Usage {
        std::int64_t promptTokens = 0;
        std::int64_t completionTokens = 0;
        bool operator==(const Usage&) const = default;
    };

    // What one "data: " line said.
    struct Event {
        std::optional<std::string> content;      // a text delta, possibly empty
        std::optional<std::string> serviceTier;  // "service_tier" when it is a text
        std::optional<Usage> usage;              // when the line has a "usage" object
        bool operator==(const Event&) const = default;
    };

    // Parses one line: nothing unless it starts with "data: " and the rest is a JSON object (the
    // closing "[DONE]" marker and broken lines give nothing).
    static std::optional<Event> parseLine(std::string_view line);

    // The longest line kept while it is waiting for its line break. One event is a few hundred
    // bytes; a line that goes on past this is skipped like any broken line, so a stream that never
    // ends its line cannot take all memory.
    static constexpr std::size_t maxLineBytes = 1024 * 1024;

    // Adds received bytes and returns the events of the lines they completed.
    std::vector<Event> feed(std::string_view bytes);
    // The event of a last line that ended without a line break, if any.
    std::vector<Event> finish();

private:
    std::string pending_;
    // The line under way passed maxLineBytes: the rest of it, up to its line break, is dropped.
    bool skipping_ = false;
};

}  // namespace voxtil
