#include "platform/avfoundation/AudioEngine.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/foundation/SystemLog.h"

namespace platform::avfoundation {
namespace {

void logDebug(std::string_view message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.remove_suffix(1);
    if (message.empty()) return;
    foundation::SystemLog::write(foundation::SystemLog::Level::debug, "Voxtil", "Audio", message);
}

// ALSA and JACK print their probing troubles (a sound server that is not running, a card that
// cannot capture) on standard error; they are only of interest when looking for a fault.
void alsaError(const char* file, int line, const char* function, int error, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string message = "ALSA ";
    message += file ? file : "?";
    message += ':';
    message += std::to_string(line);
    message += ' ';
    message += function ? function : "?";
    message += ": ";
    message += text;
    if (error != 0) {
        message += ": ";
        message += snd_strerror(error);
    }
    logDebug(message);
}

void jackMessage(const char* text) {
    logDebug(std::string("JACK: ") + (text ? text : ""));
}

// PortAudio reads the device list when it is initialised, which probes every card and sound
// server (100 ms and more). So it is initialised once and kept; the list is read again only when
// something says it is stale (a start failed, a running input went away) and no stream is open.
std::mutex& libraryMutex() {
    static std::mutex m;
    return m;
}
int openUsers = 0;
bool initialised = false;
bool stale = false;
std::atomic<std::uint64_t> scans{0};

// Once per process, before the first device scan. Sets an environment variable, so it runs on the
// thread that makes the first engine (the main thread), not beside other threads reading theirs.
void quietLibrary() {
    static const bool quiet = [] {
        snd_lib_error_set_handler(&alsaError);
        jack_set_error_function(&jackMessage);
        jack_set_info_function(&jackMessage);
        // Probing must not start a JACK server of its own on every device scan.
        setenv("JACK_NO_START_SERVER", "1", 0);
        // The library is kept to the end of the process, and closed there: its sound-server
        // connections and plugin state go with it.
        std::atexit([] {
            std::lock_guard lock(libraryMutex());
            if (initialised && openUsers == 0) Pa_Terminate();
            initialised = false;
        });
        return true;
    }();
    (void)quiet;
}

bool readyLocked(bool rescan) {
    quietLibrary();
    if (initialised && (rescan || stale) && openUsers == 0) {
        Pa_Terminate();
        initialised = false;
    }
    if (!initialised) {
        initialised = Pa_Initialize() == paNoError;
        ++scans;
        if (initialised) stale = false;
    }
    return initialised;
}

bool readyLibrary(bool rescan = false) {
    std::lock_guard lock(libraryMutex());
    return readyLocked(rescan);
}

void markLibraryStale() {
    std::lock_guard lock(libraryMutex());
    stale = true;
}

std::optional<AVAudioFormat> defaultInputFormat() {
    const PaDeviceIndex device = Pa_GetDefaultInputDevice();
    if (device == paNoDevice) return std::nullopt;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info || info->maxInputChannels <= 0 || !(info->defaultSampleRate > 0)) return std::nullopt;
    const auto channels = static_cast<std::uint32_t>(std::min(info->maxInputChannels, 2));
    return AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, info->defaultSampleRate, channels,
                               true);
}

}  // namespace

// The tap as the audio thread sees it. The callback holds the lock for the whole call of the tap, and
// the control thread swaps the tap under the same lock, so a removal never meets a tap half-way
// through its work (nor destroys it then), and once it returns the old tap is not called again. The
// lock is contended only at those swaps, a few times per dictation.
struct PortAudioEngine::TapSlot {
    std::mutex mutex;
    TapBlock tap;

    // Swaps the tap; the old one is destroyed by the caller, outside the lock.
    TapBlock exchange(TapBlock next) {
        std::lock_guard lock(mutex);
        std::swap(tap, next);
        return next;
    }
};

struct PortAudioEngine::Stream {
    PaStream* stream = nullptr;
    std::unique_ptr<AVAudioPCMBuffer> buffer;
    std::shared_ptr<TapSlot> tap;
    std::shared_ptr<std::function<void()>> onChange;
    std::atomic<bool> stopping{false};
    std::uint32_t channels = 1;

    static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* data) {
        auto* self = static_cast<Stream*>(data);
        if (!input || frames == 0) return paContinue;
        std::lock_guard lock(self->tap->mutex);
        if (!self->tap->tap) return paContinue;
        auto& buffer = *self->buffer;
        const auto count =
            static_cast<std::uint32_t>(std::min<unsigned long>(frames, buffer.frameCapacity()));
        std::memcpy(buffer.floatChannelData()[0], input, sizeof(float) * count * self->channels);
        buffer.setFrameLength(count);
        self->tap->tap(buffer);
        return paContinue;
    }

    static void finished(void* data) {
        auto* self = static_cast<Stream*>(data);
        // Our own stop ends the stream too; only an end we did not ask for is a change.
        if (self->stopping.load()) return;
        markLibraryStale();
        if (self->onChange && *self->onChange) (*self->onChange)();
    }
};

PortAudioEngine::PortAudioEngine() : tap_(std::make_shared<TapSlot>()) {
    quietLibrary();
}

PortAudioEngine::~PortAudioEngine() {
    stop();
}

std::optional<AVAudioFormat> PortAudioEngine::inputFormat() {
    std::lock_guard lock(mutex_);
    if (!stream_ && !readyLibrary()) return std::nullopt;
    auto format = defaultInputFormat();
    // No input in the list read last: one may have been plugged in since.
    if (!format && !stream_ && readyLibrary(true)) format = defaultInputFormat();
    return format;
}

void PortAudioEngine::prepare() {
    readyLibrary();
}

std::uint64_t PortAudioEngine::deviceScans() {
    return scans.load();
}

void PortAudioEngine::installTap(std::uint32_t bufferSize, const AVAudioFormat& format, TapBlock tap) {
    {
        std::lock_guard lock(mutex_);
        bufferSize_ = bufferSize;
        tapFormat_ = format;
    }
    tap_->exchange(std::move(tap));
}

void PortAudioEngine::removeTap() {
    tap_->exchange(nullptr);
}

void PortAudioEngine::start() {
    std::lock_guard lock(mutex_);
    if (stream_) return;
    if (!tapFormat_) throw AudioEngineError("no input tap is installed");
    if (!readyLibrary()) throw AudioEngineError("the audio system is not available");
    std::string problem;
    if (auto stream = open(problem)) {
        stream_ = std::move(stream);
        return;
    }
    // The device list may be out of date (a device went away, the default changed): read it again
    // and try once more.
    if (!readyLibrary(true)) throw AudioEngineError("the audio system is not available");
    if (auto stream = open(problem)) {
        stream_ = std::move(stream);
        return;
    }
    markLibraryStale();
    throw AudioEngineError(problem);
}

std::unique_ptr<PortAudioEngine::Stream> PortAudioEngine::open(std::string& problem) {
    const PaDeviceIndex device = Pa_GetDefaultInputDevice();
    if (device == paNoDevice) {
        problem = "no input device";
        return nullptr;
    }
    auto stream = std::make_unique<Stream>();
    stream->channels = tapFormat_->channelCount();
    stream->tap = tap_;
    stream->onChange = onChange_;
    // Room for more than asked: some back ends deliver larger blocks than requested.
    stream->buffer = AVAudioPCMBuffer::make(*tapFormat_, bufferSize_ * 8);
    if (!stream->buffer) {
        problem = "no memory for the input buffer";
        return nullptr;
    }

    PaStreamParameters parameters{};
    parameters.device = device;
    parameters.channelCount = static_cast<int>(stream->channels);
    parameters.sampleFormat = paFloat32;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    parameters.suggestedLatency = info ? info->defaultLowInputLatency : 0.02;
    PaError error = Pa_OpenStream(&stream->stream, &parameters, nullptr, tapFormat_->sampleRate(),
                                  bufferSize_, paNoFlag, &Stream::callback, stream.get());
    if (error != paNoError) {
        problem = Pa_GetErrorText(error);
        return nullptr;
    }
    {
        std::lock_guard libraryLock(libraryMutex());
        ++openUsers;
    }
    Pa_SetStreamFinishedCallback(stream->stream, &Stream::finished);
    error = Pa_StartStream(stream->stream);
    if (error != paNoError) {
        stream->stopping = true;
        Pa_CloseStream(stream->stream);
        std::lock_guard libraryLock(libraryMutex());
        --openUsers;
        problem = Pa_GetErrorText(error);
        return nullptr;
    }
    return stream;
}

void PortAudioEngine::stop() {
    std::unique_ptr<Stream> stream;
    {
        std::lock_guard lock(mutex_);
        stream = std::move(stream_);
    }
    if (!stream) return;
    stream->stopping = true;
    Pa_StopStream(stream->stream);
    Pa_CloseStream(stream->stream);
    std::lock_guard libraryLock(libraryMutex());
    --openUsers;
}

bool PortAudioEngine::isRunning() const {
    std::lock_guard lock(mutex_);
    return stream_ != nullptr;
}

void PortAudioEngine::setConfigurationChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    onChange_ = std::make_shared<std::function<void()>>(std::move(handler));
}

}  // namespace platform::avfoundation
