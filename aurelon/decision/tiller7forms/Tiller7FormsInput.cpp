/*
 * Encodes a context and its options into the fixed-size id arrays and the mask of a request. The
 * constructor checks the context and the option count before it allocates anything, then encodes
 * each text into its own slice and records which ones were cut. An empty option is found only
 * during that loop, and the exception then leaves no object behind.
 */
#include "aurelon/decision/tiller7forms/Tiller7FormsInput.h"

#include <algorithm>

#include "aurelon/decision/tiller7forms/Tiller7FormsManager.h"
#include "aurelon/decision/tiller7forms/Tiller7FormsTypes.h"

namespace aurelon {

namespace {

// Writes the ids of the first `limit` bytes of `text`; true when the text had more.
bool encode(const std::string& text, std::size_t limit, std::int32_t* into) {
    const std::size_t kept = std::min(text.size(), limit);
    // The cast to unsigned char matters where char is signed: byte 0xF0 must give 241, not -15.
    for (std::size_t i = 0; i < kept; ++i)
        into[i] = static_cast<std::int32_t>(static_cast<unsigned char>(text[i])) + 1;
    return text.size() > limit;
}

}  // namespace

Tiller7FormsInput::Tiller7FormsInput(const std::string& context, const std::vector<std::string>& options) {
    constexpr auto contextLimit = static_cast<std::size_t>(Tiller7FormsManager::contextByteLimit);
    constexpr auto optionLimit = static_cast<std::size_t>(Tiller7FormsManager::optionByteLimit);
    constexpr auto slots = static_cast<std::size_t>(Tiller7FormsManager::maximumOptions);

    if (context.empty()) throw Tiller7FormsError::emptyContext();
    if (options.size() < 2 || options.size() > slots)
        throw Tiller7FormsError::invalidOptionCount(static_cast<std::int64_t>(options.size()));

    // Everything starts as padding, since encode writes only the kept bytes and leaves the rest of
    // a slice untouched.
    contextIds.assign(contextLimit, 0);
    optionIds.assign(slots * optionLimit, 0);
    optionMask.assign(slots, 0);

    contextWasTruncated = encode(context, contextLimit, contextIds.data());
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i].empty()) throw Tiller7FormsError::emptyOption(static_cast<std::int64_t>(i));
        // Each option owns a fixed row whatever its length, so with 96 bytes per row option 2
        // starts at 192.
        if (encode(options[i], optionLimit, optionIds.data() + i * optionLimit))
            truncatedOptionIndices.push_back(static_cast<int>(i));
        optionMask[i] = 1;
    }
}

}  // namespace aurelon
