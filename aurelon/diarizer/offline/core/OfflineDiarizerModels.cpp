/*
 * Loads the models for whole-recording diarization through the model hub and reads the psi values
 * that go with them. The load makes two hub calls, one for segmentation, embedding and PLDA on the
 * caller's compute units and one for FBank on the CPU. It then looks for the parameter file under
 * the same root and decodes it from JSON through Base64 to doubles. Nothing is kept between loads
 * except the logger, and a failure at any step throws before a partly filled set can be returned.
 */
#include "aurelon/diarizer/offline/core/OfflineDiarizerModels.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "aurelon/diarizer/offline/core/OfflineDiarizationError.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/DecimalText.h"
#include "aurelon/shared/MLModelConfigurationUtils.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/Repo.h"
#include "platform/coreml/MLModel.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"

namespace aurelon {

namespace fs = std::filesystem;

namespace {

const AppLogger& modelsLogger() {
    static const AppLogger instance("OfflineDiarizerModels");
    return instance;
}

// Standard Base64 with every character outside the alphabet (line breaks, spaces) skipped. Nothing
// when what remains is not whole groups of four or has padding inside.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
    // Maps a character to its six-bit value, with two results outside 0 to 63: 64 marks padding
    // and -1 a character to skip.
    auto valueOf = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        if (c == '=') return 64;
        return -1;
    };
    std::vector<int> symbols;
    symbols.reserve(text.size());
    for (char c : text) {
        const int v = valueOf(c);
        if (v >= 0) symbols.push_back(v);
    }
    // Counted after skipping, so line breaks do not matter, but "AAAAA" leaves five symbols and is
    // refused. Empty text passes and gives zero bytes.
    if (symbols.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(symbols.size() / 4 * 3);
    for (std::size_t g = 0; g < symbols.size(); g += 4) {
        const int a = symbols[g], b = symbols[g + 1], c = symbols[g + 2], d = symbols[g + 3];
        const bool last = g + 4 == symbols.size();
        // Padding may only stand in the last one or two places of the final group: "AA==" and
        // "AAA=" pass, "AA=A" does not. These checks also keep the marker 64 out of the shifts
        // below.
        if (a == 64 || b == 64) return std::nullopt;
        if ((c == 64 || d == 64) && !last) return std::nullopt;
        if (c == 64 && d != 64) return std::nullopt;
        // Four six-bit symbols make three bytes. For "Pw==", P is 15 and w is 48, so this gives 60
        // | 3 = 0x3F, and the two padding marks suppress the other bytes.
        bytes.push_back(static_cast<std::uint8_t>((a << 2) | (b >> 4)));
        if (c != 64) bytes.push_back(static_cast<std::uint8_t>(((b & 0xF) << 4) | (c >> 2)));
        if (d != 64) bytes.push_back(static_cast<std::uint8_t>(((c & 0x3) << 6) | d));
    }
    return bytes;
}

}  // namespace

fs::path OfflineDiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory();
}

std::string OfflineDiarizerModels::computeUnitsLabel(platform::coreml::MLComputeUnits units) {
    using U = platform::coreml::MLComputeUnits;
    switch (units) {
        case U::cpuOnly:
            return ".cpuOnly";
        case U::cpuAndGPU:
            return ".cpuAndGPU";
        case U::all:
            return ".all";
        case U::cpuAndNeuralEngine:
            return ".cpuAndNeuralEngine";
    }
    // Reached only by a value outside the four named ones, such as an integer cast to the enum.
    return ".unknown";
}

std::array<OfflineDiarizerModels::Model, 3> OfflineDiarizerModels::primaryModels(
    const std::map<std::string, Model>& loaded) {
    // A null pointer under the right key counts as missing too, so callers can use the returned
    // models without checking them.
    auto take = [&](const std::string& file, const std::string& name) {
        const auto it = loaded.find(file);
        if (it == loaded.end() || !it->second) throw OfflineDiarizationError::modelNotLoaded(name);
        return it->second;
    };
    using Names = ModelNames::OfflineDiarizer;
    // The lookups run in this order, which decides the name reported when several models are
    // missing. load() relies on the same order when it indexes the array.
    auto segmentation = take(Names::segmentationFile, Names::segmentation);
    auto embedding = take(Names::embeddingFile, Names::embedding);
    auto plda = take(Names::pldaRhoFile, Names::pldaRho);
    return {segmentation, embedding, plda};
}

OfflineDiarizerModels OfflineDiarizerModels::load(
    const std::optional<fs::path>& from,
    const std::optional<platform::coreml::MLModelConfiguration>& configuration,
    const DownloadProgressHandler& progressHandler, const DownloadConfig& downloadConfig,
    std::stop_token stop) {
    using Names = ModelNames::OfflineDiarizer;
    const fs::path root = from.value_or(defaultModelsDirectory());
    modelsLogger().info("Loading offline diarization models from " + root.string());
    const auto started = std::chrono::steady_clock::now();
    // Only the compute units are taken from the configuration; its other settings do not reach the
    // hub.
    const auto units = configuration ? configuration->computeUnits : platform::coreml::MLComputeUnits::all;
    const std::optional<std::string> variant = std::string("offline");

    const auto primary = primaryModels(ModelHub::loadModels(
        Repo::diarizer, {Names::segmentationFile, Names::embeddingFile, Names::pldaRhoFile}, root, units,
        variant, downloadConfig, progressHandler, stop));
    // A separate call because the hub takes one compute unit setting per call, and FBank stays on
    // the CPU whatever the caller chose.
    const auto fbankLoad = ModelHub::loadModels(Repo::diarizer, {Names::fbankFile}, root,
                                                platform::coreml::MLComputeUnits::cpuOnly, variant,
                                                downloadConfig, progressHandler, stop);
    const auto fbank = fbankLoad.find(Names::fbankFile);
    if (fbank == fbankLoad.end() || !fbank->second)
        throw OfflineDiarizationError::modelNotLoaded(Names::fbank);

    OfflineDiarizerModels models;
    models.segmentationModel = primary[0];
    models.embeddingModel = primary[1];
    models.pldaRhoModel = primary[2];
    models.fbankModel = fbank->second;
    // Read after the hub loads, since on an empty cache they are what puts the parameter file
    // under root.
    models.pldaPsi = loadPLDAPsi(root);
    // Covers both hub loads and the psi read, so time spent downloading counts as well.
    models.compilationDuration =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    modelsLogger().info(
        "Offline diarization models ready (compile: " + fixedDecimal(models.compilationDuration, 3) +
        "s, computeUnits: segmentation/embedding/plda=" + computeUnitsLabel(units) + ", fbank=.cpuOnly)");
    return models;
}

std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const fs::path& root) {
    // The folder names of the repository's layouts over time; fixed, not taken from the catalogue.
    const fs::path candidates[] = {
        root / pldaParametersFile,
        root / "speaker-diarization" / pldaParametersFile,
        root / "speaker-diarization-coreml" / pldaParametersFile,
        root / "speaker-diarization-offline" / pldaParametersFile,
    };
    for (const auto& candidate : candidates) {
        std::error_code error;
        // The error_code overload keeps a folder that cannot be inspected from throwing; the
        // search just moves on to the next candidate.
        if (!fs::exists(fs::symlink_status(candidate, error)) || error) continue;
        // The first file found is final: if it does not decode, the error goes to the caller and
        // later candidates are not tried.
        return decodePLDAPsi(platform::foundation::readFile(candidate));
    }
    throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + root.string());
}

std::vector<double> OfflineDiarizerModels::decodePLDAPsi(std::string_view json) {
    const auto failed = [] {
        return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters");
    };
    // The file comes with the downloaded models: malformed or absurdly nested text is the family's
    // error like any other damage, so the manager's recovery sees it as such.
    const auto document = platform::foundation::parseBoundedJson(json);
    if (!document.is_object()) throw failed();
    const auto tensors = document.find("tensors");
    if (tensors == document.end() || !tensors->is_object()) throw failed();
    const auto psi = tensors->find("psi");
    if (psi == tensors->end() || !psi->is_object()) throw failed();
    const auto data = psi->find("data_base64");
    // Must come before get_ref, which throws the JSON library's own type error on anything but a
    // string.
    if (data == psi->end() || !data->is_string()) throw failed();
    const auto bytes = decodeBase64(data->get_ref<const std::string&>());
    if (!bytes) throw failed();
    // Valid Base64 can still hold less than one float: no text at all, or "AAAA" with its three
    // bytes.
    if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");
    // Integer division drops an incomplete last float: 514 bytes still give 128 values.
    const std::size_t count = bytes->size() / 4;
    // VBx weighs every PLDA dimension by psi: a short or long tensor would silently misweigh them.
    if (count != pldaDimension) {
        throw OfflineDiarizationError::processingFailed("PLDA psi tensor holds " + std::to_string(count) +
                                                        " values, expected " + std::to_string(pldaDimension));
    }
    std::vector<double> values(count);
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint8_t* b = bytes->data() + 4 * k;
        // Built by shifts, so the result does not depend on the host's byte order. Each byte is
        // widened first because a high byte of 128 or more shifted by 24 would overflow int. Bytes
        // 00 00 80 3F give 0x3F800000, which is 1.0.
        const std::uint32_t bits =
            static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
            (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        // A variance that is not a finite number would turn every VBx posterior into NaN.
        if (!std::isfinite(value))
            throw OfflineDiarizationError::processingFailed(
                "PLDA psi tensor holds a value that is not finite");
        // Float to double is exact, so no precision is lost here.
        values[k] = value;
    }
    return values;
}

}  // namespace aurelon
