/*
 * Turns the bytes of a streamed answer into events, one for each complete data line that holds a
 * JSON object. Bytes collect in a buffer until a line break arrives, then the line is parsed and
 * the buffer emptied. The buffer and the skipping flag carry a line over from one call to the
 * next, so one reader serves one stream, fed in order and finished once at the end.
 */
#include "voxtil/cleanup/PolishStream.h"

#include <nlohmann/json.hpp>

#include "platform/foundation/BoundedJson.h"

namespace voxtil {

namespace {

constexpr std::string_view dataPrefix = "data: ";

// A count that is missing, not an integer or outside the signed range becomes 0, so one bad number
// does not cost the rest of the event.
std::int64_t integerOr0(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return 0;
    return platform::foundation::jsonInteger(*found).value_or(0);
}

}  // namespace

std::optional<PolishStream::Event> PolishStream::parseLine(std::string_view line) {
    // The caller cuts at "\n" only, so a line ended by "\r\n" still carries its "\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, dataPrefix.size()) != dataPrefix) return std::nullopt;
    const nlohmann::json object = platform::foundation::parseBoundedJson(line.substr(dataPrefix.size()));
    if (object.is_discarded() || !object.is_object()) return std::nullopt;

    Event event;
    if (const auto tier = object.find("service_tier"); tier != object.end() && tier->is_string()) {
        event.serviceTier = tier->get<std::string>();
    }
    if (const auto usage = object.find("usage"); usage != object.end() && usage->is_object()) {
        event.usage = Usage{integerOr0(*usage, "prompt_tokens"), integerOr0(*usage, "completion_tokens")};
    }
    if (const auto choices = object.find("choices");
        choices != object.end() && choices->is_array() && !choices->empty() && choices->front().is_object()) {
        const auto& first = choices->front();
        if (const auto delta = first.find("delta"); delta != first.end() && delta->is_object()) {
            if (const auto content = delta->find("content");
                content != delta->end() && content->is_string()) {
                event.content = content->get<std::string>();
            }
        }
    }
    // Here "delta" is a string at the top level, not an object inside a choice. Other event types
    // leave the content unset.
    if (const auto type = object.find("type");
        type != object.end() && type->is_string() && *type == "response.output_text.delta") {
        if (const auto delta = object.find("delta"); delta != object.end() && delta->is_string()) {
            event.content = delta->get<std::string>();
        }
    }
    // An object with none of the known fields still gives an event, just an empty one.
    return event;
}

std::vector<PolishStream::Event> PolishStream::feed(std::string_view bytes) {
    std::vector<Event> events;
    // Only the new bytes are searched for line breaks, so a long line arriving in small pieces is
    // not scanned again with every piece.
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view part = bytes.substr(0, end);
        if (!skipping_) {
            // Written as a subtraction so that no sum can overflow. It cannot wrap either, as
            // pending_ never grows past the limit. A line of exactly the limit is kept.
            if (part.size() > maxLineBytes - pending_.size()) {
                skipping_ = true;
                pending_.clear();
                // clear() alone keeps the capacity, so this asks for the memory of the dropped
                // line back.
                pending_.shrink_to_fit();
            } else {
                pending_.append(part);
            }
        }
        // No break yet: what was kept waits in pending_ for the next call.
        if (end == std::string_view::npos) break;
        if (!skipping_) {
            if (auto event = parseLine(pending_)) events.push_back(std::move(*event));
        }
        // The break ends a skipped line too, so the next one starts fresh.
        pending_.clear();
        skipping_ = false;
        bytes.remove_prefix(end + 1);
    }
    return events;
}

// Call it after the last bytes. It also resets the reader, so a second call parses an empty line
// and gives nothing.
std::vector<PolishStream::Event> PolishStream::finish() {
    std::vector<Event> events;
    if (!skipping_) {
        if (auto event = parseLine(pending_)) events.push_back(std::move(*event));
    }
    pending_.clear();
    skipping_ = false;
    return events;
}

}  // namespace voxtil
