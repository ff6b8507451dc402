#pragma once

// The Supertonic3 tests' fixture: the scripted repository published on a local hub, and helpers.
#include <filesystem>
#include <string>

#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/supertonic3/Supertonic3ModelSet.h"

namespace aurelon::supertonic3_test {

class Supertonic3HubTest : public testing::HubTest {
protected:
    // Publishes the scripted repository (written once per test into its own folder).
    void publish(const testing::supertonic3::RepositoryOptions& options = {}) {
        testing::supertonic3::writeRepository(published.path(), options);
        const Repo repo(Repo::supertonic3);
        hub.addTree(repo.remotePath(), published.path(), repo.subPath() ? *repo.subPath() : "", {},
                    ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
    }
    std::filesystem::path repoFolder() const { return models.path() / Repo(Repo::supertonic3).folderName(); }
    std::size_t downloadsOf(const std::string& fragment) const {
        std::size_t n = 0;
        for (const auto& request : hub.requests(fragment))
            if (request.method == "GET" && request.path.find("/tree/") == std::string::npos) ++n;
        return n;
    }

    testing::TemporaryDirectory published{"supertonic3-hub"};
};

}  // namespace aurelon::supertonic3_test
