#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "voxtil/dictation/Settings.h"

namespace voxtil {

// The measurements of one finished dictation, as the timing line records them.
struct Timing {
    double audioSeconds = 0;  // recorded samples / 16,000
    double micStartMs = 0;    // microphone start delay; 0 with pre-roll or when not measured
    double tailMs = 0;        // release to the end of the recording
    double decodeMs = 0;      // time spent transcribing
    double insertMs = 0;      // start of the insertion until it returned
    double totalMs = 0;       // release until the insertion returned
    bool usedEarly = false;   // the early decode's result was used
    std::size_t words = 0;
    std::size_t terms = 0;
    std::size_t boosted = 0;
    bool contextRead = false;        // the text before the cursor could be read
    std::optional<std::string> app;  // application identifier of the focused application
};

// "timings.log" in the support directory: one line per record, each starting with the UTC time of
// writing and ending with a line feed; only ever appended. The dashboard computes its statistics from
// it, so the line formats are fixed.
class TimingLog {
public:
    static std::filesystem::path location();

    // "<date> audio_s=… total_ms=… … app=…\n"
    static std::string timingLine(std::chrono::system_clock::time_point date, const Timing& timing);
    // "<date> polish=<outcome> level=<level> pieces=<n> slowest_piece_ms=<ms|none> waited_ms=<ms>\n"
    static std::string polishLine(std::chrono::system_clock::time_point date, std::string_view outcome,
                                  PolishLevel level, std::optional<double> slowestMs, std::size_t pieces,
                                  double waitMs);
    // "<date> local=<applied|none> pieces=<n> slowest_piece_ms=<ms> waited_ms=<ms>\n"
    static std::string localLine(std::chrono::system_clock::time_point date, bool applied, std::size_t pieces,
                                 double slowestMs, double waitedMs);
    // "Last: 3.2 s of speech, text 812 ms after release"
    static std::string summary(const Timing& timing);

    // Appends one line (ending in a line feed). Creates the file when it does not exist; never
    // replaces an existing one; every failure loses only this line.
    static void append(const std::filesystem::path& file, std::string_view line);

    // Milliseconds as written: truncated toward zero.
    static long long wholeMilliseconds(double ms);

private:
    TimingLog() = delete;
};

}  // namespace voxtil
