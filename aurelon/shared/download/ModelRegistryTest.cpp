#include "aurelon/shared/download/ModelRegistry.h"

#include <gtest/gtest.h>

#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

class ModelRegistryTest : public ::testing::Test {
protected:
    ModelRegistryTest() {
        ModelRegistry::clearBaseURL();
        ModelRegistry::setRepoOverrides({});
        ModelRegistry::setRevisionOverrides({});
    }
    ~ModelRegistryTest() override {
        ModelRegistry::clearBaseURL();
        ModelRegistry::setRepoOverrides({});
        ModelRegistry::setRevisionOverrides({});
    }
    testing::LogCapture logs;
    testing::ScopedEnvironment registry{"REGISTRY_URL", nullptr};
    testing::ScopedEnvironment modelRegistry{"MODEL_REGISTRY_URL", nullptr};
    testing::ScopedEnvironment http{"http_proxy", nullptr};
    testing::ScopedEnvironment https{"https_proxy", nullptr};
};

TEST_F(ModelRegistryTest, BaseAddressPrecedence) {
    EXPECT_EQ(ModelRegistry::apiModels("a/b", "tree/main").absoluteString(),
              "https://huggingface.co/api/models/a/b/tree/main");
    testing::ScopedEnvironment second("MODEL_REGISTRY_URL", "http://second");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://second");
    testing::ScopedEnvironment first("REGISTRY_URL", "");
    EXPECT_EQ(ModelRegistry::apiModels("a/b", "tree/main").absoluteString(), "/api/models/a/b/tree/main");
    ModelRegistry::setBaseURL("http://explicit/");
    EXPECT_EQ(ModelRegistry::apiModels("a/b", "x").absoluteString(), "http://explicit//api/models/a/b/x");
    EXPECT_EQ(ModelRegistry::resolveModel("a/b", "f.bin", "main").absoluteString(),
              "http://explicit//a/b/resolve/main/f.bin");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("d/s", "v1"), "http://explicit//datasets/d/s/resolve/v1");
    try {
        ModelRegistry::resolveModel("a/b", "has space", "main");
        FAIL();
    } catch (const ModelRegistry::Error& error) {
        EXPECT_STREQ(error.what(), "Invalid URL construction: http://explicit//a/b/resolve/main/has space");
    }
}

// An address that cannot be built names the text it was built from, but never the credentials a
// registry address carries.
TEST_F(ModelRegistryTest, AnAddressThatCannotBeBuiltIsNamedWithoutCredentials) {
    ModelRegistry::setBaseURL("https://user:s3cret@mirror.local");
    try {
        ModelRegistry::resolveModel("a/b", "has space", "main");
        FAIL();
    } catch (const ModelRegistry::Error& error) {
        EXPECT_STREQ(error.what(),
                     "Invalid URL construction: https://***@mirror.local/a/b/resolve/main/has space");
    }
}

TEST_F(ModelRegistryTest, OverridesMatchWholeComponentsLongestFirst) {
    ModelRegistry::setRepoOverrides(
        {{"org", "mirror-org"}, {"org/repo", "other/mirror"}, {"org-a/models", "org-b/mirror"}});
    EXPECT_EQ(ModelRegistry::mapRepoPath("org/repo/sub"), "other/mirror/sub");
    EXPECT_EQ(ModelRegistry::mapRepoPath("org/else"), "mirror-org/else");
    EXPECT_EQ(ModelRegistry::mapRepoPath("org-a/models"), "org-b/mirror");
    EXPECT_EQ(ModelRegistry::mapRepoPath("org-a/models-extra"), "org-a/models-extra");
    ModelRegistry::setRevisionOverrides({{"org/model", "v2"}});
    EXPECT_EQ(ModelRegistry::mapRevision("org/model", "main"), "v2");
    EXPECT_EQ(ModelRegistry::mapRevision("org/model2", "main"), "main");
}

TEST_F(ModelRegistryTest, ProxyVariablesBecomeSessionSettings) {
    EXPECT_EQ(ModelRegistry::configureProxySettings(), std::nullopt);
    testing::ScopedEnvironment secure("https_proxy", "http://proxy.local:3128");
    testing::ScopedEnvironment plain("http_proxy", "http://proxy.local");
    const auto settings = ModelRegistry::configureProxySettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->https, (platform::net::ProxyEndpoint{"proxy.local", 3128}));
    EXPECT_EQ(settings->http, std::nullopt);
    EXPECT_TRUE(logs.contains("Configured HTTPS proxy: proxy.local:3128"));
    EXPECT_TRUE(logs.contains("Invalid HTTP proxy URL: http://proxy.local"));
}

// A proxy address that cannot be used is logged, but never the credentials it carries.
TEST_F(ModelRegistryTest, RefusedProxyAddressesAreLoggedWithoutTheirCredentials) {
    const struct {
        const char* value;
        const char* logged;
    } cases[] = {
        {"http://user:s3cret@proxy.local", "http://***@proxy.local"},
        {"http://user:s3c@ret@proxy.local/path?q=1", "http://***@proxy.local/path?q=1"},
        {"user:s3cret@proxy.local", "***@proxy.local"},
        {"http://s3cret@", "http://***@"},
        {"http://proxy.local/a@b", "http://proxy.local/a@b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        logs.clear();
        testing::ScopedEnvironment plain("http_proxy", c.value);
        EXPECT_EQ(ModelRegistry::configureProxySettings(), std::nullopt);
        EXPECT_TRUE(logs.contains(std::string("Invalid HTTP proxy URL: ") + c.logged));
        EXPECT_FALSE(logs.contains("s3c"));
    }
}

}  // namespace
}  // namespace aurelon
