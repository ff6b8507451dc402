#pragma once

// A language model for tests of the manager's id streams: it records every prepare, reset and feed
// (ids, audio rows, suppressed ids) and answers each feed with what the test's reply function says.
// A gate lets a test hold a feed until it opens, to see what happens meanwhile.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "aurelon/asr/lfm3audio/LFM3AudioLanguageModel.h"

namespace aurelon {

class LFM3TestGate {
public:
    // Blocks while closed; counts the callers that reached it.
    void pass() {
        std::unique_lock lock(mutex_);
        ++arrivals_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    // Blocks until `count` callers reached the gate (a condition wait).
    void waitForArrivals(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return arrivals_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t arrivals_ = 0;
    bool open_ = true;
};

class LFM3RecordingModel final : public LFM3AudioLanguageModel {
public:
    struct Call {
        enum class Kind { prepare, reset, feed };
        Kind kind = Kind::feed;
        std::int64_t rows = 0;            // prepare: rows per call; feed: audio rows taken
        std::vector<std::int32_t> ids;    // feed
        bool mixed = false;               // feed: ids with placeholders taking audio rows
        std::set<std::int32_t> suppress;  // feed
        std::size_t step = 0;             // feed: feeds since the last reset, from 0
        std::vector<float> column1;       // feed: column 1 of each audio row taken
    };

    // The token a feed returns; by default the end of text.
    std::function<std::int32_t(const Call&)> reply = [](const Call&) { return 125'014; };
    // Called at the start of every feed, outside the model's lock (a test may block there).
    std::function<void(const Call&)> onFeed;
    // Failures of the next prepares.
    int failPrepares = 0;

    void prepare(std::int64_t rows) override {
        std::lock_guard lock(mutex_);
        if (failPrepares > 0) {
            --failPrepares;
            throw std::runtime_error("prepare failed");
        }
        calls_.push_back({Call::Kind::prepare, rows, {}, false, {}, 0, {}});
    }
    void reset() override {
        std::lock_guard lock(mutex_);
        calls_.push_back({Call::Kind::reset, 0, {}, false, {}, 0, {}});
        step_ = 0;
    }
    LFM3AudioFeedResult feed(const LFM3AudioRows& rows, const LFM3AudioWant& want) override {
        Call call;
        call.kind = Call::Kind::feed;
        call.ids.assign(rows.ids().begin(), rows.ids().end());
        call.mixed = rows.kind() == LFM3AudioRows::Kind::mixed;
        if (call.mixed) {
            std::int64_t placeholders = 0;
            for (const auto id : call.ids) placeholders += id == rows.placeholder() ? 1 : 0;
            const auto available = static_cast<std::int64_t>(rows.values().size()) / 2048;
            if (placeholders > available) throw std::runtime_error("more placeholders than audio rows");
            call.rows = placeholders;
            for (std::int64_t r = 0; r < placeholders; ++r)
                call.column1.push_back(
                    static_cast<float>(rows.values()[static_cast<std::size_t>(r * 2048 + 1)]));
        }
        call.suppress = want.suppress;
        {
            std::lock_guard lock(mutex_);
            call.step = step_++;
        }
        if (onFeed) onFeed(call);
        const std::int32_t token = reply(call);
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        return {token, {}};
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<Call> feeds() const {
        std::vector<Call> out;
        for (auto& c : calls())
            if (c.kind == Call::Kind::feed) out.push_back(c);
        return out;
    }
    std::size_t count(Call::Kind kind) const {
        std::size_t n = 0;
        for (const auto& c : calls()) n += c.kind == kind ? 1 : 0;
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::size_t step_ = 0;
};

}  // namespace aurelon
