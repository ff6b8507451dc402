/*
 * Maps the voice, version and variant enums to their names, languages and repositories through
 * constant tables indexed by the enum value. Parsing goes the other way: fromRawValue walks
 * allCases() and compares each rawValue(), so the enum, its case list and its table must stay in
 * the same order and change together. The lookups do no bounds check.
 */
#include "aurelon/tts/molvane/MolvaneVoice.h"

#include <array>

#include "aurelon/shared/download/Repo.h"

namespace aurelon {

namespace {

struct VoiceEntry {
    std::string_view rawValue;
    MolvaneLanguage::Case language;
};

// Row n describes the voice with enum value n: bmFable is 3 and finds "bm_fable". A forgotten row
// would still compile and leave an empty name at the end.
constexpr std::array<VoiceEntry, 8> kVoices{{
    {"af_heart", MolvaneLanguage::americanEnglish},
    {"bf_isabella", MolvaneLanguage::britishEnglish},
    {"am_puck", MolvaneLanguage::americanEnglish},
    {"bm_fable", MolvaneLanguage::britishEnglish},
    {"hf_alpha", MolvaneLanguage::hindi},
    {"hm_omega", MolvaneLanguage::hindi},
    {"ff_siwis", MolvaneLanguage::french},
    {"em_alex", MolvaneLanguage::spanish},
}};

constexpr std::array<std::string_view, 3> kVersions{"1.0", "1.2", "1.3"};
constexpr std::array<std::string_view, 2> kVariants{"int8", "fp32"};

// Repositories by variant (rows) and version (columns).
constexpr Repo::Case kRepos[2][3] = {
    {Repo::molvaneInt8, Repo::molvaneV12Int8, Repo::molvaneV13Int8},
    {Repo::molvaneFp32, Repo::molvaneV12Fp32, Repo::molvaneV13Fp32},
};

// Works for a type that offers allCases() and rawValue(). An unknown name, or one in different
// case such as "INT8", gives nullopt.
template <class T>
std::optional<T> matching(std::string_view rawValue) {
    for (const T value : T::allCases())
        if (value.rawValue() == rawValue) return value;
    return std::nullopt;
}

}  // namespace

std::optional<MolvaneVoice> MolvaneVoice::fromRawValue(std::string_view rawValue) {
    return matching<MolvaneVoice>(rawValue);
}

const std::vector<MolvaneVoice>& MolvaneVoice::allCases() {
    // Built on the first call and kept, so the returned reference stays valid. The order must be
    // that of the enum, because index() is documented as the position here.
    static const std::vector<MolvaneVoice> cases{afHeart, bfIsabella, amPuck,  bmFable,
                                                 hfAlpha, hmOmega,    ffSiwis, emAlex};
    return cases;
}

std::string_view MolvaneVoice::rawValue() const {
    return kVoices[static_cast<std::size_t>(value_)].rawValue;
}

MolvaneLanguage MolvaneVoice::language() const {
    return kVoices[static_cast<std::size_t>(value_)].language;
}

std::optional<MolvaneVersion> MolvaneVersion::fromRawValue(std::string_view rawValue) {
    return matching<MolvaneVersion>(rawValue);
}

const std::vector<MolvaneVersion>& MolvaneVersion::allCases() {
    static const std::vector<MolvaneVersion> cases{v10, v12, v13};
    return cases;
}

std::string_view MolvaneVersion::rawValue() const {
    return kVersions[static_cast<std::size_t>(value_)];
}

// Each list is a prefix of the enum order (one, four or all eight voices), so a voice's position
// in it equals its index().
const std::vector<MolvaneVoice>& MolvaneVersion::voices() const {
    static const std::vector<MolvaneVoice> single{MolvaneVoice::afHeart};
    static const std::vector<MolvaneVoice> english{MolvaneVoice::afHeart, MolvaneVoice::bfIsabella,
                                                   MolvaneVoice::amPuck, MolvaneVoice::bmFable};
    switch (value_) {
        case v10:
            return single;
        case v12:
            return english;
        case v13:
            break;
    }
    return MolvaneVoice::allCases();
}

std::optional<MolvaneVariant> MolvaneVariant::fromRawValue(std::string_view rawValue) {
    return matching<MolvaneVariant>(rawValue);
}

const std::vector<MolvaneVariant>& MolvaneVariant::allCases() {
    static const std::vector<MolvaneVariant> cases{int8, fp32};
    return cases;
}

std::string_view MolvaneVariant::rawValue() const {
    return kVariants[static_cast<std::size_t>(value_)];
}

Repo MolvaneVariant::repo() const {
    return repo(MolvaneVersion::v10);
}

// For example, fp32 (row 1) with v12 (column 1) gives molvaneV12Fp32.
Repo MolvaneVariant::repo(MolvaneVersion version) const {
    return kRepos[static_cast<std::size_t>(value_)][static_cast<std::size_t>(version.value())];
}

}  // namespace aurelon
