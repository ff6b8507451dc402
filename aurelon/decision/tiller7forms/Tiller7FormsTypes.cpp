/*
 * Builds the message of a Tiller7FormsError once, at construction, from its kind, value and
 * detail.
 */
#include "aurelon/decision/tiller7forms/Tiller7FormsTypes.h"

namespace aurelon {

// The base class is initialised before the members, so describe reads the detail before it is
// moved away.
Tiller7FormsError::Tiller7FormsError(Kind kind, std::int64_t value, std::string detail)
    : Error(describe(kind, value, detail)), kind_(kind), value_(value), detail_(std::move(detail)) {}

// std::to_string writes integers in plain decimal whatever the locale.
std::string Tiller7FormsError::describe(Kind kind, std::int64_t value, const std::string& detail) {
    switch (kind) {
        case Kind::invalidOptionCount:
            return "TILLER-7-FORMS requires 2\u201332 options; received " + std::to_string(value) + ".";
        case Kind::emptyOption:
            return "TILLER-7-FORMS option " + std::to_string(value) + " is empty.";
        case Kind::invalidModel:
            return "Invalid TILLER-7-FORMS model: " + detail;
        case Kind::invalidOutput:
            return "Invalid TILLER-7-FORMS output: " + detail;
        case Kind::emptyContext:
            return "TILLER-7-FORMS requires a nonempty context.";
    }
    // Reached just when kind holds a value that matches no enumerator.
    return detail;
}

}  // namespace aurelon
