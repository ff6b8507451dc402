#include "voxtil/dictation/TimingLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "platform/foundation/DateFormat.h"
#include "platform/foundation/DecimalText.h"
#include "platform/foundation/Unicode.h"

namespace voxtil {
namespace {

namespace unicode = platform::foundation::unicode;

// The application's identifier is the focused window's class name as the window system hands it
// over: older programs set it in Latin-1, and nothing keeps a line break out of it. One byte that is
// not UTF-8 would make the whole log unreadable to the dashboard from then on, and a line break would
// cut the record in two; so ill-formed bytes become U+FFFD and every line break a space.
std::string oneLineText(std::string_view text) {
    const std::string valid = unicode::validUtf8(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const std::size_t from = i;
        if (unicode::isNewline(unicode::nextCodePoint(valid, i))) {
            out += ' ';
        } else {
            out.append(valid, from, i - from);
        }
    }
    return out;
}

}  // namespace

std::filesystem::path TimingLog::location() {
    return Settings::supportDirectory() / "timings.log";
}

long long TimingLog::wholeMilliseconds(double ms) {
    if (!std::isfinite(ms)) return 0;
    if (ms >= 9.2e18) return 9'200'000'000'000'000'000LL;
    if (ms <= -9.2e18) return -9'200'000'000'000'000'000LL;
    return static_cast<long long>(ms);
}

std::string TimingLog::timingLine(std::chrono::system_clock::time_point date, const Timing& timing) {
    const std::string stamp = platform::foundation::iso8601(date);
    const std::string app = oneLineText(timing.app.value_or("unknown"));
    char buffer[512];
    std::snprintf(buffer, sizeof buffer,
                  " audio_s=%s total_ms=%lld decode_ms=%lld ready_at_release=%d tail_ms=%lld insert_ms=%lld "
                  "mic_start_ms=%lld words=%zu context=%d terms=%zu boosted=%zu app=",
                  platform::foundation::fixedDecimal(timing.audioSeconds, 2).c_str(),
                  wholeMilliseconds(timing.totalMs), wholeMilliseconds(timing.decodeMs),
                  timing.usedEarly ? 1 : 0, wholeMilliseconds(timing.tailMs),
                  wholeMilliseconds(timing.insertMs), wholeMilliseconds(timing.micStartMs), timing.words,
                  timing.contextRead ? 1 : 0, timing.terms, timing.boosted);
    return stamp + buffer + app + "\n";
}

std::string TimingLog::polishLine(std::chrono::system_clock::time_point date, std::string_view outcome,
                                  PolishLevel level, std::optional<double> slowestMs, std::size_t pieces,
                                  double waitMs) {
    std::string line = platform::foundation::iso8601(date);
    line += " polish=";
    line += outcome;
    line += " level=";
    line += rawValue(level);
    line += " pieces=" + std::to_string(pieces);
    line += " slowest_piece_ms=";
    line += slowestMs ? std::to_string(wholeMilliseconds(*slowestMs)) : std::string("none");
    line += " waited_ms=" + std::to_string(wholeMilliseconds(waitMs));
    line += "\n";
    return line;
}

std::string TimingLog::localLine(std::chrono::system_clock::time_point date, bool applied, std::size_t pieces,
                                 double slowestMs, double waitedMs) {
    std::string line = platform::foundation::iso8601(date);
    line += applied ? " local=applied" : " local=none";
    line += " pieces=" + std::to_string(pieces);
    line += " slowest_piece_ms=" + std::to_string(wholeMilliseconds(slowestMs));
    line += " waited_ms=" + std::to_string(wholeMilliseconds(waitedMs));
    line += "\n";
    return line;
}

std::string TimingLog::summary(const Timing& timing) {
    return "Last: " + platform::foundation::fixedDecimal(timing.audioSeconds, 1) + " s of speech, text " +
           std::to_string(wholeMilliseconds(timing.totalMs)) + " ms after release";
}

void TimingLog::append(const std::filesystem::path& file, std::string_view line) {
    // Created when missing and appended to in one step each: a look for the file and a write after
    // would let a log made in between (by the dashboard's "Show log", or a second writer) be replaced,
    // and a seek to the end then a write would let two writers put their lines in one place. An
    // existing file that cannot be opened keeps its lines. Opened for reading too, to see how the
    // file ends; a file that may only be written is still appended to.
    int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    const bool readable = fd >= 0;
    if (fd < 0 && errno == EACCES) fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    // A line cut short earlier (a full disk, a crash in mid-write) has no line feed; this line would
    // be glued to it and lost with it. It starts on a line of its own instead.
    std::string text;
    struct stat status {};
    char last = '\n';
    if (readable && ::fstat(fd, &status) == 0 && status.st_size > 0 &&
        ::pread(fd, &last, 1, status.st_size - 1) == 1 && last != '\n') {
        text.reserve(line.size() + 1);
        text += '\n';
    }
    text += line;
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace voxtil
