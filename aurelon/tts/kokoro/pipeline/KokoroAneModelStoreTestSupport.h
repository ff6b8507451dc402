#pragma once

// The fixture of the Kokoro model store tests: the English repository on a local hub, a models root
// the store downloads into, and a probe on every model open.

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneModelStore.h"
#include "platform/coreml/MLModel.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/kokoro/KokoroHub.h"
#include "testing/kokoro/ModelOpenProbe.h"

namespace aurelon {

namespace tk = testing::kokoro;

// The KokoroAneError `call` throws (fails the test when it throws something else or nothing).
inline std::optional<KokoroAneError> kokoroError(const std::function<void()>& call) {
    try {
        call();
    } catch (const KokoroAneError& error) {
        return error;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected error: " << error.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "no error";
    return std::nullopt;
}
inline void expectNotLoaded(const std::function<void()>& call, const std::string& name) {
    const auto error = kokoroError(call);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), KokoroAneError::Kind::modelNotLoaded);
    EXPECT_EQ(error->text(), name);
}

class KokoroAneModelStoreTestBase : public testing::HubTest {
protected:
    using Units = platform::coreml::MLComputeUnits;

    KokoroAneModelStoreTestBase() { tk::serveRepository(hub, staging.path(), tk::Repository::english); }

    std::unique_ptr<KokoroAneModelStore> makeStore(
        KokoroAneComputeUnits units = KokoroAneComputeUnits::aneTailCpu(),
        KokoroAneVocoderPrecision precision = KokoroAneVocoderPrecision::automatic) {
        KokoroAneModelStore::Options options;
        options.openModel = probe.opener();
        options.downloadClock = &clock;
        return std::make_unique<KokoroAneModelStore>(models.path(), units, KokoroAneVariant::english,
                                                     KokoroAneVersion::legacy, precision, false, options);
    }

    std::filesystem::path folder() const { return models / Repo(Repo::kokoroAne).folderName(); }

    // The repository entries fetched with GET so far ("ANE/KokoroVocoder_v2.mlmodelc" for any file
    // of that bundle, "ANE/af_bella.bin").
    std::multiset<std::string> fetched() const {
        const std::string prefix = "/" + tk::remotePath() + "/resolve/" + tk::revision() + "/";
        std::multiset<std::string> entries;
        for (const auto& request : hub.requests("/resolve/")) {
            if (request.method != "GET" || request.path.rfind(prefix, 0) != 0) continue;
            const std::string path = request.path.substr(prefix.size());
            const auto bundle = path.find(".mlmodelc/");
            if (bundle == std::string::npos)
                entries.insert(path);
            else if (path.find("/model.mil") != std::string::npos)
                entries.insert(path.substr(0, bundle + 9));
        }
        return entries;
    }

    // Adds an op the runtime does not know to a bundle's program: the bundle still looks whole to
    // the download checks, but opening it fails with the runtime's error.
    static void addUnknownOp(const std::filesystem::path& bundle) {
        const auto program = bundle / "model.mil";
        std::string text = testing::readText(program);
        const auto end = text.rfind("    } -> (");
        text.insert(end, "        tensor<fp32, [1]> broken = no_such_op()[name = string(\"broken\")];\n");
        std::ofstream(program, std::ios::binary | std::ios::trunc) << text;
    }

    // Runs `call` on a thread of its own; the future carries its error.
    static std::future<void> async(std::function<void()> call) {
        return std::async(std::launch::async, std::move(call));
    }

    testing::TemporaryDirectory staging{"voxtil-kokoro-hub"};
    tk::ModelOpenProbe probe;
};

}  // namespace aurelon
