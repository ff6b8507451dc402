#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace aurelon {

// Seeded noise drawn on the shared pool before the call that needs it: a synthesizer whose next
// call's seed is known (a text's next chunk, a caller's next pass) starts that seed's draw while its
// own predictions run, and the next call takes the values drawn and draws only the rest itself. The
// values are those the call would have drawn: `fill` writes values [offset, offset + n) of the
// sequence of a source state, whatever thread runs it.
//
// One draw is held at a time; a later drawAhead replaces one not taken. Thread-safe; a draw still
// running when this goes away finishes on its own.
class NoiseAhead {
public:
    using Fill = void (*)(std::uint64_t state, std::size_t offset, std::span<float> values);

    // Room for a call's noise, its first `drawn` values already drawn.
    struct Scratch {
        std::unique_ptr<float[]> values;
        std::size_t capacity = 0;
        std::size_t drawn = 0;
    };

    explicit NoiseAhead(Fill fill);
    ~NoiseAhead();
    NoiseAhead(const NoiseAhead&) = delete;
    NoiseAhead& operator=(const NoiseAhead&) = delete;

    // Room for `count` values of the sequence at `state`: the held draw when it is of that sequence
    // (waited for, or drawn here when no pool thread has begun it), else its buffer or a new one.
    Scratch take(std::uint64_t state, std::size_t count);
    // Starts drawing the first min(count, capacity) values of the sequence at `state` into
    // `scratch` on one pool thread.
    void drawAhead(std::uint64_t state, std::size_t count, Scratch scratch);

private:
    struct Draw;
    Fill fill_;
    std::mutex mutex_;
    std::shared_ptr<Draw> pending_;
};

}  // namespace aurelon
