#pragma once

#include <optional>
#include <string>
#include <string_view>

// The German span chain without its first step: the sentence layer consults the custom rules and
// then calls this, which offers the span to the German taggers in their fixed order and returns
// the first answer, or nothing when every tagger declines.
namespace vori::itn::de {

std::optional<std::string> try_taggers(std::string_view span);

}  // namespace vori::itn::de
