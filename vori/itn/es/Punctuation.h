#pragma once

#include <optional>
#include <string>
#include <string_view>

// A Spanish span that is exactly a spoken punctuation mark becomes the mark ("punto y coma", ";").
namespace vori::itn::es::punctuation {

std::optional<std::string> parse(std::string_view span);

}  // namespace vori::itn::es::punctuation
