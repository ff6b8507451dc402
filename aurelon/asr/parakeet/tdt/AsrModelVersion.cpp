/*
 * Turns a model version, and for some answers an encoder precision, into the repository, file
 * names and numeric constants that belong to it. The functions hold no state and can be called in
 * any order. Outside caseName and repo, versions that differ from the common layout are singled
 * out and the rest fall to a default, so a new enumerator silently gets the default answers there.
 * The single file names and the set from requiredModels have to agree, because the loader fetches
 * by the former while the presence check tests the latter.
 */
#include "aurelon/asr/parakeet/tdt/AsrModelVersion.h"

#include "aurelon/shared/download/ModelNames.h"

namespace aurelon {

const char* AsrModelVersionInfo::caseName(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v2:
            return "v2";
        case AsrModelVersion::v3:
            return "v3";
        case AsrModelVersion::reprise:
            return "reprise";
        case AsrModelVersion::summit:
            return "summit";
        case AsrModelVersion::tessel2:
            return "tessel2";
        case AsrModelVersion::tessel25:
            return "tessel25";
        case AsrModelVersion::wren3:
            return "wren3";
        case AsrModelVersion::wren3Clean:
            return "wren3Clean";
        case AsrModelVersion::tdtCtc110m:
            return "tdtCtc110m";
        case AsrModelVersion::tdtJa:
            return "tdtJa";
    }
    // Reached only by a value outside the enumerators, such as a cast integer. With no default
    // label in the switch, a compiler can still warn about an enumerator left without a case.
    return "";
}

Repo AsrModelVersionInfo::repo(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v2:
            return Repo::parakeetV2;
        case AsrModelVersion::v3:
            return Repo::parakeetV3;
        case AsrModelVersion::reprise:
            return Repo::parakeetReprise;
        case AsrModelVersion::summit:
            return Repo::parakeetSummit;
        case AsrModelVersion::tessel2:
            return Repo::tessel2;
        case AsrModelVersion::tessel25:
            return Repo::tessel25;
        case AsrModelVersion::wren3:
            return Repo::wren3;
        case AsrModelVersion::wren3Clean:
            return Repo::wren3Clean;
        case AsrModelVersion::tdtCtc110m:
            return Repo::parakeetTdtCtc110m;
        case AsrModelVersion::tdtJa:
            return Repo::parakeetJa;
    }
    // A value outside the enumerators is treated as v3.
    return Repo::parakeetV3;
}

std::optional<std::string> AsrModelVersionInfo::displayName(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::reprise:
            return "Parakeet Reprise";
        case AsrModelVersion::tessel2:
            return "Tessel-2";
        case AsrModelVersion::tessel25:
            return "Tessel-2.5";
        case AsrModelVersion::wren3:
            return "Wren 3.0";
        case AsrModelVersion::wren3Clean:
            return "Wren 3.0 Clean";
        // v2, v3, summit, tdtCtc110m and tdtJa end here, so a caller must be ready for no name.
        default:
            return std::nullopt;
    }
}

// Selects the joint file in jointFileName and the recovery hint in the error AsrModels::load
// throws when the joint model is absent.
bool AsrModelVersionInfo::isV3Family(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v3:
        case AsrModelVersion::reprise:
        case AsrModelVersion::summit:
        case AsrModelVersion::tessel2:
        case AsrModelVersion::tessel25:
        case AsrModelVersion::wren3:
        case AsrModelVersion::wren3Clean:
            return true;
        default:
            return false;
    }
}

std::int64_t AsrModelVersionInfo::decoderLayers(AsrModelVersion version) {
    return version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

// loadLocal demands a vocabulary entry for each id below this number: 1024 means that ids 0 to
// 1023 must exist.
std::int64_t AsrModelVersionInfo::blankId(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v2:
        case AsrModelVersion::tdtCtc110m:
            return 1024;
        case AsrModelVersion::tdtJa:
            return 3072;
        // Exactly the versions for which isV3Family is true arrive here.
        default:
            return 8192;
    }
}

std::int64_t AsrModelVersionInfo::encoderHiddenSize(AsrModelVersion version) {
    return version == AsrModelVersion::tdtCtc110m ? 512 : 1024;
}

// Has to stay in step with encoderFileName: callers dereference that result unchecked once this
// returns false.
bool AsrModelVersionInfo::hasFusedEncoder(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m; }

std::optional<std::string> AsrModelVersionInfo::encoderFileName(AsrModelVersion version,
                                                                ParakeetEncoderPrecision precision) {
    if (version == AsrModelVersion::tdtCtc110m) return std::nullopt;
    // The namespace qualifier is needed, since inside this member the plain name finds the member
    // itself and hides the free function that takes a precision.
    if (version == AsrModelVersion::v3) return std::string(aurelon::encoderFileName(precision));
    return ModelNames::ASR::encoderFile;
}

std::string AsrModelVersionInfo::decoderFileName(AsrModelVersion version) {
    return version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::decoderFile : ModelNames::ASR::decoderFile;
}

std::string AsrModelVersionInfo::jointFileName(AsrModelVersion version) {
    if (version == AsrModelVersion::tdtJa) return ModelNames::TDTJa::jointFile;
    // For example wren3 gets jointV3File, while v2 and tdtCtc110m pass on to the plain jointFile.
    if (isV3Family(version)) return ModelNames::ASR::jointV3File;
    return ModelNames::ASR::jointFile;
}

std::string AsrModelVersionInfo::vocabularyFileName(AsrModelVersion version) {
    return version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::vocabularyFile : ModelNames::ASR::vocabularyFile;
}

std::set<std::string> AsrModelVersionInfo::requiredModels(AsrModelVersion version,
                                                          ParakeetEncoderPrecision precision) {
    switch (version) {
        case AsrModelVersion::v2:
            return ModelNames::ASR::requiredModels();
        case AsrModelVersion::v3:
            return ModelNames::ASR::requiredModelsV3(precision);
        case AsrModelVersion::tdtCtc110m:
            return ModelNames::ASR::requiredModelsFused();
        case AsrModelVersion::tdtJa:
            return ModelNames::TDTJa::requiredModels();
        // Serves the v3 family apart from v3 itself, and ignores the precision. The four names
        // match what encoderFileName, decoderFileName and jointFileName return for these versions;
        // changing one side alone would make the presence check look for files the download does
        // not fetch.
        default:
            return {ModelNames::ASR::preprocessorFile, ModelNames::ASR::encoderFile, ModelNames::ASR::decoderFile,
                    ModelNames::ASR::jointV3File};
    }
}

std::optional<std::string> AsrModelVersionInfo::variant(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    // Only v3 has an encoder file that depends on the precision, so only v3 needs to tell the hub
    // which one is meant.
    if (version != AsrModelVersion::v3) return std::nullopt;
    return std::string(rawValue(precision));
}

}  // namespace aurelon
