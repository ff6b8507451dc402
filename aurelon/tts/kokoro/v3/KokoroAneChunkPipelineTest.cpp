#include "aurelon/tts/kokoro/v3/KokoroAneChunkPipeline.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/kokoro/FakeV3Pipeline.h"

namespace aurelon {
namespace {

using platform::dispatch::CancellationError;
using testing::kokoro::EventLog;
using testing::kokoro::Gate;

// A driver over chunks named by their index, logging "encode i begin/end", "decode i begin/end" and
// "deliver i"; hooks run inside the steps so a test can hold, fail or meet them.
class KokoroAneChunkPipelineTest : public ::testing::Test {
protected:
    using Hook = std::function<void(int index, const std::stop_token&)>;

    void run(int count, std::stop_token stop = {}) {
        std::vector<int> items;
        for (int k = 0; k < count; ++k) items.push_back(k);
        KokoroAneChunkPipeline::run(
            std::span<const int>(items),
            [&](const int& item, std::stop_token token) {
                events.add("encode " + std::to_string(item) + " begin");
                if (onEncode) onEncode(item, token);
                events.add("encode " + std::to_string(item) + " end");
                return item * 10;
            },
            [&](std::size_t index, const int& item, int& prepared, std::stop_token token) {
                EXPECT_EQ(static_cast<int>(index), item);
                EXPECT_EQ(prepared, item * 10);
                events.add("decode " + std::to_string(item) + " begin");
                if (onDecode) onDecode(item, token);
                events.add("decode " + std::to_string(item) + " end");
                return "audio " + std::to_string(item);
            },
            [&](std::size_t index, std::string output) {
                events.add("deliver " + std::to_string(index));
                delivered.push_back(std::move(output));
            },
            stop);
    }

    int at(const std::string& event) const { return events.indexOf(event); }

    EventLog events;
    Hook onEncode, onDecode;
    std::vector<std::string> delivered;
};

TEST_F(KokoroAneChunkPipelineTest, OneChunkIsEncodedDecodedAndDeliveredOnce) {
    run(1);
    EXPECT_EQ(events.all(), (std::vector<std::string>{"encode 0 begin", "encode 0 end", "decode 0 begin",
                                                      "decode 0 end", "deliver 0"}));
    EXPECT_EQ(delivered, (std::vector<std::string>{"audio 0"}));

    run(0);
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(KokoroAneChunkPipelineTest, NextChunkEncodesWhileCurrentDecodes) {
    // Each side waits for the other to have begun: only an overlapping driver gets both through.
    onEncode = [&](int item, const std::stop_token&) {
        if (item == 1) {
            EXPECT_TRUE(events.waitFor("decode 0 begin"));
        }
    };
    onDecode = [&](int item, const std::stop_token&) {
        if (item == 0) {
            EXPECT_TRUE(events.waitFor("encode 1 begin"));
        }
    };
    run(3);
    EXPECT_EQ(delivered, (std::vector<std::string>{"audio 0", "audio 1", "audio 2"}));
    // The first chunk's encode runs alone; the third begins only once the first is out.
    EXPECT_LT(at("encode 0 end"), at("encode 1 begin"));
    EXPECT_LT(at("deliver 0"), at("encode 2 begin"));
    EXPECT_LT(at("encode 1 end"), at("decode 1 begin"));
    EXPECT_LT(at("deliver 0"), at("deliver 1"));
    EXPECT_LT(at("deliver 1"), at("deliver 2"));
    // The first chunk is heard before the last one is even encoded.
    EXPECT_LT(at("deliver 0"), at("encode 2 end"));
}

TEST_F(KokoroAneChunkPipelineTest, FailedEncodeEndsTheRunAfterTheChunkBeforeIt) {
    onEncode = [](int item, const std::stop_token&) {
        if (item == 1) throw std::runtime_error("encode 1 broke");
    };
    EXPECT_THROW(
        try { run(3); } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "encode 1 broke");
            throw;
        },
        std::runtime_error);
    EXPECT_EQ(delivered, (std::vector<std::string>{"audio 0"}));
    EXPECT_FALSE(events.contains("decode 1 begin"));
    EXPECT_FALSE(events.contains("encode 2 begin"));

    // The first chunk's encode failing delivers nothing.
    events.clear();
    delivered.clear();
    onEncode = [](int, const std::stop_token&) { throw std::runtime_error("encode 0 broke"); };
    EXPECT_THROW(run(2), std::runtime_error);
    EXPECT_TRUE(delivered.empty());
    EXPECT_FALSE(events.contains("decode 0 begin"));
}

TEST_F(KokoroAneChunkPipelineTest, FailedDecodeStopsAndAwaitsTheEncodeInFlight) {
    Gate never;
    onEncode = [&](int item, const std::stop_token& stop) {
        if (item != 1) return;
        // Held until the driver stops it: a driver that did not wait would return before this ends.
        if (!never.pass(stop)) {
            events.add("encode 1 cancelled");
            throw CancellationError();
        }
    };
    onDecode = [&](int item, const std::stop_token&) {
        if (item != 0) return;
        EXPECT_TRUE(events.waitFor("encode 1 begin"));
        throw std::runtime_error("decode 0 broke");
    };
    EXPECT_THROW(
        try { run(3); } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "decode 0 broke");
            throw;
        },
        std::runtime_error);
    EXPECT_TRUE(events.contains("encode 1 cancelled"));
    EXPECT_TRUE(delivered.empty());
}

TEST_F(KokoroAneChunkPipelineTest, CancellationEndsTheRunAtTheNextChunk) {
    // Stopped while chunk 0 decodes: chunk 0 still arrives, nothing after it is decoded.
    std::stop_source stop;
    onDecode = [&](int item, const std::stop_token&) {
        if (item == 0) stop.request_stop();
    };
    EXPECT_THROW(run(3, stop.get_token()), CancellationError);
    EXPECT_EQ(delivered, (std::vector<std::string>{"audio 0"}));
    EXPECT_FALSE(events.contains("decode 1 begin"));

    // Stopped before the start: the first chunk is never decoded.
    events.clear();
    delivered.clear();
    onDecode = nullptr;
    EXPECT_THROW(run(2, stop.get_token()), CancellationError);
    EXPECT_TRUE(delivered.empty());
}

}  // namespace
}  // namespace aurelon
