#include "voxtil/cleanup/HttpPolishClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/security/SecretStore.h"
#include "testing/TemporaryDirectory.h"
#include "testing/openai/OpenAIServer.h"
#include "voxtil/cleanup/PolishKey.h"
#include "voxtil/cleanup/PolishMessages.h"

namespace voxtil {
namespace {

using nlohmann::json;
using Server = testing::OpenAIServer;

// Lower case and without a full stop, so a polished reply is easy to tell from it. Its words also
// matter: replies are compared with them, so changing this text can shift which answers are
// accepted.
const std::string piece = "please send the report to anna today";

class HttpPolishClientTest : public ::testing::Test {
protected:
    // Leaves the extra request fields at their defaults, which include the service_tier and
    // temperature that later tests look for.
    PolishConfig config(const std::string& api = "chat") const {
        PolishConfig c;
        c.baseURL = server.baseURL();
        c.model = "test-model";
        c.api = api;
        return c;
    }
    HttpPolishClient::Options options() const {
        HttpPolishClient::Options o;
        // Captures the fixture, so a client made from these options must not outlive the test.
        o.supportDirectory = [this] { return support.path(); };
        o.requestTimeout = 1;  // the shortest idle limit URL loading offers
        return o;
    }
    // Passing the configuration in is what makes the client fixed. A key of nullopt stands for a
    // user who has set none.
    HttpPolishClient fixed(PolishConfig c, std::optional<std::string> key = "sk-test") const {
        return HttpPolishClient(std::move(c), std::move(key), options());
    }
    // Fits chat bodies only; the responses interface carries the same text under "instructions".
    std::string systemText(const Server::Request& request) const {
        return request.json()["messages"][0]["content"].get<std::string>();
    }

    ::testing::ScopedEnvironment noProxy{"http_proxy", nullptr};
    // Members are built in order and destroyed in reverse, so the proxy override above covers the
    // whole life of the server.
    Server server;
    testing::TemporaryDirectory support;
};

TEST_F(HttpPolishClientTest, PolishesAPieceThroughChatCompletions) {
    auto client = fixed(config());
    EXPECT_TRUE(client.isFixed());
    EXPECT_TRUE(client.hasApiKey());
    EXPECT_EQ(client.model(), "test-model");

    auto result = client.polish(piece, {}, PolishLevel::clean, {});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, "Please send the report to anna today.");
    EXPECT_GE(result->ms, 0.0);
    EXPECT_EQ(client.lastStatus(), 200);

    const auto sent = server.requests("/chat/completions");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    // Compares the whole body, so a stray or missing field fails here. The expected text comes
    // from PolishMessages itself, so rewording the instructions does not break this test.
    EXPECT_EQ(sent[0].json(),
              PolishMessages::body(config(), PolishMessages::instructions(PolishLevel::clean, support.path()),
                                   piece, false));
}

TEST_F(HttpPolishClientTest, UsesTheResponsesInterfaceWhenConfigured) {
    auto client = fixed(config("responses"));
    auto result = client.polish(piece, {}, PolishLevel::grammar, {});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, "Please send the report to anna today.");
    const auto sent = server.requests("/responses");
    ASSERT_EQ(sent.size(), 1u);
    // The piece goes out wrapped in tags, which is why a reply may echo them;
    // AnswersThatGiveNothing covers their removal.
    EXPECT_EQ(sent[0].json()["input"], "<dictation>" + piece + "</dictation>");
    EXPECT_EQ(sent[0].json()["instructions"],
              PolishMessages::instructions(PolishLevel::grammar, support.path()));

    // Without "output_text" the message items are joined.
    server.enqueue("/responses", Server::responsesOutput({"Please send the report", " to Anna today."}));
    // The parts are joined with nothing between them: the space before "to" comes from the second
    // part itself.
    EXPECT_EQ(client.polish(piece, {}, PolishLevel::clean, {})->text,
              "Please send the report to Anna today.");
}

TEST_F(HttpPolishClientTest, NamesTheTermsAndReadsTheCustomStyle) {
    // The comment line and the blank line must not reach the provider; only the last line is
    // expected in the instructions.
    support.write("style.txt", "# my style\n\nUse British spelling\n");
    auto client = fixed(config());
    std::vector<std::string> terms;
    // Five more than the 40 names the instructions take, so the cut can be seen.
    for (int i = 1; i <= 45; ++i) terms.push_back("Name" + std::to_string(i));
    ASSERT_TRUE(client.polish(piece, terms, PolishLevel::custom, {}).has_value());
    ASSERT_TRUE(client.polish(piece, {}, PolishLevel::custom, {}).has_value());
    const auto sent = server.requests("/chat/completions");
    ASSERT_EQ(sent.size(), 2u);
    const std::string withNames = systemText(sent[0]);
    // The names follow the custom style as a list item on a new line, in the order they were
    // given.
    EXPECT_NE(
        withNames.find("how to write it:\nUse British spelling\n- Spell these names exactly as written when "
                       "they occur: Name1, Name2"),
        std::string::npos);
    // Name40 present and Name41 absent together pin the limit at exactly 40.
    EXPECT_NE(withNames.find(", Name40"), std::string::npos);
    EXPECT_EQ(withNames.find("Name41"), std::string::npos);
    // With no terms the text ends at the style, so no empty list of names is left behind.
    EXPECT_TRUE(systemText(sent[1]).ends_with("how to write it:\nUse British spelling"));
}

TEST_F(HttpPolishClientTest, ARefusedFastTierIsDroppedOnceAndForAll) {
    auto client = fixed(config());
    // Only one refusal is queued, so the retry inside the same call meets the server's normal
    // reply and the call succeeds.
    server.enqueue("/chat/completions", Server::error(400, "service_tier is not available"));
    ASSERT_TRUE(client.polish(piece, {}, PolishLevel::clean, {}).has_value());
    EXPECT_TRUE(client.fastTierRefused());
    ASSERT_TRUE(client.polish(piece, {}, PolishLevel::clean, {}).has_value());
    const auto sent = server.requests("/chat/completions");
    // Two calls make three requests: the refused one, its retry without the tier, and the second
    // call, which leaves the tier out from the start.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].json()["service_tier"], "fast");
    EXPECT_FALSE(sent[1].json().contains("service_tier"));
    EXPECT_FALSE(sent[2].json().contains("service_tier"));
    EXPECT_EQ(sent[1].json()["temperature"], 0);  // the other extra fields stay

    // A 403 retries the same way, and the second answer decides.
    auto other = fixed(config());
    // Drops the three requests above so that the count at the end covers only the second client.
    // That client has to be new, because the first no longer sends the tier and so would have
    // nothing to retry.
    server.clearRequests();
    server.enqueue("/chat/completions", Server::error(403, "tier"));
    server.enqueue("/chat/completions", Server::error(429, "slow down"));
    // The 429 answers the retry and is final: two requests, no third, and lastStatus reports the
    // later answer rather than the 403.
    EXPECT_FALSE(other.polish(piece, {}, PolishLevel::clean, {}).has_value());
    EXPECT_EQ(other.lastStatus(), 429);
    EXPECT_EQ(server.requests("/chat/completions").size(), 2u);
}

TEST_F(HttpPolishClientTest, ARefusalWithoutTheTierFieldIsNotRetried) {
    auto c = config();
    // An empty object replaces the default extras, so no tier is sent. The 400 then cannot be
    // cured by dropping it, and one request is all that is made.
    c.extra = json::object();
    auto client = fixed(c);
    server.enqueue("/chat/completions", Server::error(400, "bad request"));
    EXPECT_FALSE(client.polish(piece, {}, PolishLevel::clean, {}).has_value());
    EXPECT_EQ(client.lastStatus(), 400);
    EXPECT_EQ(server.requests("/chat/completions").size(), 1u);
    EXPECT_FALSE(client.fastTierRefused());
}

TEST_F(HttpPolishClientTest, AnswersThatGiveNothing) {
    // The status is expected separately from the text, because an answer can arrive with 200 and
    // still be turned down for its content.
    struct Case {
        std::string name;
        Server::Answer answer;
        PolishLevel level;
        std::optional<std::string> text;
        std::optional<int> status;
    };
    Server::Answer notJson;
    notJson.body = "<html>busy</html>";
    // The last two rows send the same reply at two levels. Of its eight words, "please send the
    // report" are in the piece, 4 of 8 or one half: enough for clean, too little for grammar.
    const Case cases[] = {
        {"key refused", Server::error(401, "invalid key"), PolishLevel::clean, std::nullopt, 401},
        {"server error", Server::error(500, "oops"), PolishLevel::clean, std::nullopt, 500},
        {"not JSON", notJson, PolishLevel::clean, std::nullopt, 200},
        {"tags removed", Server::chat("<dictation>Hello there.</dictation>"), PolishLevel::clean,
         std::nullopt, 200},
        {"empty content wins",
         [] {
             // Builds a chat answer whose content is empty while "output_text" holds a good
             // sentence. Nothing is expected, so the client must not fall back to the second field
             // when the first is present but empty.
             auto a = Server::chat("");
             auto body = json::parse(a.body);
             body["output_text"] = "Please send the report to Anna today.";
             a.body = body.dump();
             return a;
         }(),
         PolishLevel::clean, std::nullopt, 200},
        // Half of the reply's words come from the piece.
        {"half kept, grammar", Server::chat("please send the report quickly via email now"),
         PolishLevel::grammar, std::nullopt, 200},
        {"half kept, clean", Server::chat("please send the report quickly via email now"), PolishLevel::clean,
         "please send the report quickly via email now", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each row, so neither a status nor a refused tier carries over from the
        // row before.
        auto client = fixed(config());
        server.enqueue("/chat/completions", c.answer);
        // "Hello there." shares no word with the usual piece, so this row needs an input that
        // matches its reply. Its expected text is set below as well, overriding the nullopt in the
        // table.
        const std::string input = c.name == "tags removed" ? "hello there" : piece;
        auto result = client.polish(input, {}, c.level, {});
        const std::optional<std::string> expected = c.name == "tags removed" ? "Hello there." : c.text;
        EXPECT_EQ(result ? std::optional<std::string>(result->text) : std::nullopt, expected);
        EXPECT_EQ(client.lastStatus(), c.status);
    }
}

// A reply is held in memory whole, so one that goes on past the limit is refused as it arrives,
// whether its length was announced or it came in chunks; a reply of exactly the limit still counts.
TEST_F(HttpPolishClientTest, AReplyPastTheSizeLimitGivesNothing) {
    const std::string polished = "Please send the report to Anna today.";
    // Builds a valid answer of exactly the given size. The size must be no smaller than the JSON
    // itself, since resize would otherwise cut it off.
    auto padded = [&](std::size_t size, bool chunked) {
        auto a = Server::chat(polished);
        a.body.resize(size, ' ');  // white space after the object is still the same JSON
        if (chunked) {
            for (std::size_t at = 0; at < a.body.size(); at += 1024 * 1024)
                a.chunks.push_back(a.body.substr(at, 1024 * 1024));
            // The chunks now hold the whole reply, so the body is emptied to keep it from counting
            // twice.
            a.body.clear();
        }
        return a;
    };
    struct Case {
        std::string name;
        Server::Answer answer;
        std::optional<std::string> text;
        std::optional<int> status;
    };
    const std::size_t limit = HttpPolishClient::maxReplyBytes;
    // The limit and one byte more bracket the boundary in both forms of transfer. A reply cut off
    // for its size leaves no status, although the server had begun a normal answer.
    const Case cases[] = {
        {"at the limit", padded(limit, false), polished, 200},
        {"at the limit, chunked", padded(limit, true), polished, 200},
        {"one byte more", padded(limit + 1, false), std::nullopt, std::nullopt},
        {"one byte more, chunked", padded(limit + 1, true), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = fixed(config());
        server.enqueue("/chat/completions", c.answer);
        auto result = client.polish(piece, {}, PolishLevel::clean, {});
        EXPECT_EQ(result ? std::optional<std::string>(result->text) : std::nullopt, c.text);
        EXPECT_EQ(client.lastStatus(), c.status);
    }
}

TEST_F(HttpPolishClientTest, ATimeOutGivesNothingWithoutAStatus) {
    auto client = fixed(config());
    // Gives the client a status first, so the check after the time-out shows that the old 401 is
    // cleared and not just that none was ever set.
    server.enqueue("/chat/completions", Server::error(401, "first"));
    EXPECT_FALSE(client.polish(piece, {}, PolishLevel::clean, {}).has_value());
    EXPECT_EQ(client.lastStatus(), 401);
    // This answer is held back until released, so the one-second limit from options() runs out
    // first.
    server.enqueue("/chat/completions", Server::stalled(Server::chat("Too late.")));
    EXPECT_FALSE(client.polish(piece, {}, PolishLevel::clean, {}).has_value());
    EXPECT_EQ(client.lastStatus(), std::nullopt);
    server.releaseStalls();
}

TEST_F(HttpPolishClientTest, ASlowAnswerWithinTheLimitCounts) {
    HttpPolishClient::Options o = options();
    // Long enough that the held answer is not cut off while the threads hand over; the fixture's
    // one second could be.
    o.requestTimeout = 30;
    HttpPolishClient client(config(), "sk-test", o);
    server.enqueue("/chat/completions",
                   Server::stalled(Server::chat("Please send the report to Anna today.")));
    std::optional<PolishClient::Result> result;
    // polish blocks until the answer comes, so it needs a thread of its own. The result is read
    // only after the join, which makes the access safe without a lock.
    std::thread caller([&] { result = client.polish(piece, {}, PolishLevel::clean, {}); });
    // Waits until the request has really reached the server, so the release below acts on a call
    // that is under way.
    server.waitForStalls(1);
    server.releaseStalls();
    caller.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, "Please send the report to Anna today.");
}

TEST_F(HttpPolishClientTest, CallsOverlapAtTheirNetworkWaitsAndCanBeCancelled) {
    HttpPolishClient::Options o = options();
    o.requestTimeout = 30;
    HttpPolishClient client(config(), "sk-test", o);
    for (int i = 0; i < 4; ++i)
        server.enqueue("/chat/completions", Server::stalled(Server::chat("Done now.")));
    // Sized before any thread starts. Each thread writes only its own element and the vector never
    // grows, so no lock is needed.
    std::vector<std::optional<PolishClient::Result>> results(4);
    std::stop_source cancelLast;
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        callers.emplace_back([&, i] {
            // Only the fourth call gets a token that can be stopped; a default stop_token has no
            // source and never asks for a stop.
            results[i] = client.polish("done now", {}, PolishLevel::clean,
                                       i == 3 ? cancelLast.get_token() : std::stop_token{});
        });
    }
    // If the client took its calls one at a time, the first would hold up the rest and this count
    // would never be reached.
    server.waitForStalls(4);  // all four are on their way at once
    cancelLast.request_stop();
    // Joined before the release on purpose: the answer is still held, so only the cancel can end
    // this call.
    callers[3].join();
    EXPECT_FALSE(results[3].has_value());
    server.releaseStalls();
    for (int i = 0; i < 3; ++i) {
        callers[i].join();
        ASSERT_TRUE(results[i].has_value());
        EXPECT_EQ(results[i]->text, "Done now.");
    }
}

TEST_F(HttpPolishClientTest, NothingIsSentWithoutAKeyOrAUsableAddress) {
    auto noKey = fixed(config(), std::nullopt);
    EXPECT_FALSE(noKey.hasApiKey());
    EXPECT_FALSE(noKey.polish(piece, {}, PolishLevel::clean, {}).has_value());
    // Warming is held to the same rule as polishing, so it must not reach the server either.
    noKey.warm();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(noKey.lastStatus(), std::nullopt);

    auto c = config();
    c.baseURL = "not an address";
    auto badAddress = fixed(c);
    EXPECT_FALSE(badAddress.polish(piece, {}, PolishLevel::clean, {}).has_value());
    badAddress.warm();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpPolishClientTest, TheKeyTravelsOnlyOverHttpsOrToThisMachine) {
    struct Case {
        std::string url;
        bool allowed;
    };
    // Plain http passes only for this machine, by name, IPv4 or IPv6 loopback. An address on the
    // local network does not count, and neither does another scheme, even to 127.0.0.1.
    const Case cases[] = {
        {"https://api.example.com/v1/chat/completions", true},
        {"http://127.0.0.1:8080/v1/chat/completions", true},
        {"http://localhost/v1/chat/completions", true},
        {"http://[::1]:9/v1/chat/completions", true},
        {"http://api.example.com/v1/chat/completions", false},
        {"http://192.168.1.20/v1/chat/completions", false},
        {"ftp://127.0.0.1/v1", false},
        {"chat/completions", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(HttpPolishClient::mayCarryKey(c.url), c.allowed);
    }

    // A plain-http provider elsewhere gets no request at all, and the call ends without a status.
    std::atomic<int> sent{0};
    HttpPolishClient::Options o = options();
    // Takes the place of the network and would answer with 200, so a request let through would
    // show in both the counter and the status.
    o.transport = [&](const HttpPolishClient::HttpRequest&, std::stop_token) {
        ++sent;
        return std::optional<HttpPolishClient::HttpAnswer>(HttpPolishClient::HttpAnswer{200, "{}"});
    };
    auto insecure = config();
    insecure.baseURL = "http://api.example.com/v1";
    HttpPolishClient client(insecure, "sk-secret", o);
    EXPECT_FALSE(client.polish(piece, {}, PolishLevel::clean, {}).has_value());
    EXPECT_EQ(sent.load(), 0);
    EXPECT_EQ(client.lastStatus(), std::nullopt);
}

TEST_F(HttpPolishClientTest, AddressesAreJoinedAsTheyAre) {
    auto c = config();
    // The base now ends in a slash and the client adds its own, giving "//chat/completions":
    // addresses are not tidied.
    c.baseURL += "/";
    auto client = fixed(c);
    client.polish(piece, {}, PolishLevel::clean, {});
    // Asks for every request instead of one path, since the path here is not the usual one.
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "//chat/completions");
}

TEST_F(HttpPolishClientTest, WarmingOpensTheConnectionWithoutTheKey) {
    auto client = fixed(config());
    client.warm();
    const auto sent = server.requests("/models");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "HEAD");
    EXPECT_FALSE(sent[0].header("Authorization").has_value());
}

// The warm-up's connection is the one the pieces then use: no connection or handshake inside the
// user's wait.
TEST_F(HttpPolishClientTest, ThePiecesRideTheConnectionTheWarmUpOpened) {
    auto client = fixed(config());
    client.warm();
    // Counted before any piece is sent, so it is the warm-up that opened the connection and not
    // the first polish.
    ASSERT_EQ(server.connections(), 1u);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(client.polish(piece, {}, PolishLevel::clean, {}).has_value());
    EXPECT_EQ(server.requests("/chat/completions").size(), 3u);
    EXPECT_EQ(server.connections(), 1u);
}

TEST_F(HttpPolishClientTest, AClientWithoutFixedSettingsReloadsThem) {
    PolishConfig stored = config();
    std::optional<std::string> key;
    HttpPolishClient::Options o = options();
    // Both loaders refer to the local variables, so changing those below acts like a user editing
    // the settings.
    o.loadConfig = [&] { return stored; };
    o.loadKey = [&] { return key; };
    HttpPolishClient client(std::nullopt, std::string("ignored"), o);
    EXPECT_FALSE(client.isFixed());
    EXPECT_FALSE(client.hasApiKey());  // the key passed in is not used

    key = "sk-later";
    stored.model = "other-model";
    client.reloadSettings();
    EXPECT_TRUE(client.hasApiKey());
    EXPECT_EQ(client.model(), "other-model");
    // The refusal costs a retry, so back() below is the second request; it must carry the reloaded
    // key too.
    server.enqueue("/chat/completions", Server::error(400, "tier"));
    ASSERT_TRUE(client.polish(piece, {}, PolishLevel::clean, {}).has_value());
    EXPECT_EQ(server.requests("/chat/completions").back().header("Authorization"), "Bearer sk-later");

    client.reloadSettings();
    EXPECT_TRUE(client.fastTierRefused());  // a reload keeps what the provider said

    // A client built with its settings keeps its key through a reload.
    auto fixedClient = fixed(config());
    key = std::nullopt;
    fixedClient.reloadSettings();
    EXPECT_TRUE(fixedClient.hasApiKey());
}

TEST_F(HttpPolishClientTest, TheKeyComesFromTheKeyringByDefault) {
    auto keyring = std::make_shared<platform::security::InMemorySecretStore>();
    // The store is shared by the whole process, so it is swapped before the client first looks for
    // a key, and the last line puts the usual kind back for other tests.
    PolishKey::setStore(keyring);
    HttpPolishClient::Options o = options();
    // Only the configuration is given a loader; leaving loadKey unset is what sends the client to
    // PolishKey.
    o.loadConfig = [this] { return config(); };
    HttpPolishClient client(std::nullopt, std::nullopt, o);
    EXPECT_FALSE(client.hasApiKey());
    // Saved after the client was built, so the key is picked up by the reload that follows.
    ASSERT_TRUE(PolishKey::save("sk-from-keyring"));
    client.reloadSettings();
    EXPECT_TRUE(client.hasApiKey());
    ASSERT_TRUE(client.polish(piece, {}, PolishLevel::clean, {}).has_value());
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer sk-from-keyring");
    PolishKey::setStore(std::make_shared<platform::security::SecretServiceStore>());
}

}  // namespace
}  // namespace voxtil
