#pragma once

#include <filesystem>
#include <functional>
#include <vector>

namespace voxtil {

// Reads an audio file as the recogniser hears it (mono float samples at its rate) through the speech
// library's converter. Throws the library's errors for a file it cannot read.
std::function<std::vector<float>(const std::filesystem::path&)> speechAudioReader();

}  // namespace voxtil
