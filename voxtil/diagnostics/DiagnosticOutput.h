#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"

namespace voxtil {

// How the diagnostic modes write what they measured: whole lines on standard output, whole
// milliseconds truncated toward zero, bracketed lists with quoted texts. Scripts read these lines,
// so their form never changes with the locale or the stream's state.
class DiagnosticOutput {
public:
    // Receives one printed line without its final line feed (a line may hold inner line feeds).
    using Print = std::function<void(const std::string& line)>;

    // Writes each line and a line feed to standard output and flushes, so a line is visible even
    // when the process is ended right after it.
    static Print standardOutput();
    // Writes each line and a line feed to standard error: where a mode says why it could not do its
    // task, apart from the figures that scripts read on standard output.
    static Print standardError();
    // `problem` when it is set, otherwise `print`: modes given no separate place for their failures
    // print them with their figures.
    static const Print& problemOr(const Print& problem, const Print& print);

    // Milliseconds truncated toward zero.
    static std::int64_t ms(double milliseconds);
    static const char* boolean(bool value);
    // A text element of a list: in double quotes, with a backslash before every double quote and
    // backslash; line feed, carriage return and tab as \n, \r, \t, other control characters as \uXXXX.
    static std::string quoted(const std::string& text);
    static std::string list(const std::vector<std::string>& texts);
    static std::string list(const std::vector<std::int64_t>& numbers);
    // The element at index count / 2 of the ascending list (the upper middle for an even count);
    // 0 for an empty list.
    static double upperMedian(std::vector<double> values);

private:
    DiagnosticOutput() = delete;
};

// Elapsed milliseconds on a clock, read the way the modes time their calls: both readings converted
// to milliseconds first, then subtracted.
class Stopwatch {
public:
    explicit Stopwatch(platform::dispatch::Clock& clock) : clock_(clock), start_(clock.milliseconds()) {}
    double elapsedMs() const { return clock_.milliseconds() - start_; }

private:
    platform::dispatch::Clock& clock_;
    double start_;
};

// One case of a cases file: a JSON array of objects whose values are all texts.
struct DiagnosticCase {
    std::optional<std::string> id;
    std::optional<std::string> text;
    bool operator==(const DiagnosticCase&) const = default;
};

class DiagnosticCases {
public:
    // Every object of the file in order (those without "id" or "text" too, since they count in the
    // summaries); nothing when the file cannot be read, is not JSON, or is not an array of objects
    // whose values are all texts.
    static std::optional<std::vector<DiagnosticCase>> read(const std::filesystem::path& path);

private:
    DiagnosticCases() = delete;
};

}  // namespace voxtil
