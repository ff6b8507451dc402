#pragma once

#include <optional>
#include <string>
#include <string_view>

// Spoken Spanish e-mail and web addresses joined into one token ("juan arroba ejemplo punto com").
namespace vori::itn::es::electronic {

std::optional<std::string> parse(std::string_view span);

}  // namespace vori::itn::es::electronic
