#include "platform/avfoundation/AudioEngine.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace platform::avfoundation {
namespace {

// PortAudio reads the device list when it is initialised; re-initialising while no stream is open
// picks up devices that came or went.
std::mutex& libraryMutex() {
    static std::mutex m;
    return m;
}
int openUsers = 0;
bool initialised = false;

bool refreshLibrary() {
    std::lock_guard lock(libraryMutex());
    if (initialised && openUsers == 0) {
        Pa_Terminate();
        initialised = false;
    }
    if (!initialised) initialised = Pa_Initialize() == paNoError;
    return initialised;
}

}  // namespace

struct PortAudioEngine::Stream {
    PaStream* stream = nullptr;
    std::unique_ptr<AVAudioPCMBuffer> buffer;
    std::shared_ptr<TapBlock> tap;
    std::shared_ptr<std::function<void()>> onChange;
    std::atomic<bool> stopping{false};
    std::uint32_t channels = 1;

    static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* data) {
        auto* self = static_cast<Stream*>(data);
        if (!input || frames == 0 || !self->tap || !*self->tap) return paContinue;
        auto& buffer = *self->buffer;
        const auto count =
            static_cast<std::uint32_t>(std::min<unsigned long>(frames, buffer.frameCapacity()));
        std::memcpy(buffer.floatChannelData()[0], input, sizeof(float) * count * self->channels);
        buffer.setFrameLength(count);
        (*self->tap)(buffer);
        return paContinue;
    }

    static void finished(void* data) {
        auto* self = static_cast<Stream*>(data);
        // Our own stop ends the stream too; only an end we did not ask for is a change.
        if (self->stopping.load()) return;
        if (self->onChange && *self->onChange) (*self->onChange)();
    }
};

PortAudioEngine::PortAudioEngine() = default;

PortAudioEngine::~PortAudioEngine() {
    stop();
}

std::optional<AVAudioFormat> PortAudioEngine::inputFormat() {
    std::lock_guard lock(mutex_);
    if (!stream_ && !refreshLibrary()) return std::nullopt;
    const PaDeviceIndex device = Pa_GetDefaultInputDevice();
    if (device == paNoDevice) return std::nullopt;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info || info->maxInputChannels <= 0 || !(info->defaultSampleRate > 0)) return std::nullopt;
    const auto channels = static_cast<std::uint32_t>(std::min(info->maxInputChannels, 2));
    return AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, info->defaultSampleRate, channels,
                               true);
}

void PortAudioEngine::installTap(std::uint32_t bufferSize, const AVAudioFormat& format, TapBlock tap) {
    std::lock_guard lock(mutex_);
    bufferSize_ = bufferSize;
    tapFormat_ = format;
    tap_ = std::make_shared<TapBlock>(std::move(tap));
}

void PortAudioEngine::removeTap() {
    std::lock_guard lock(mutex_);
    // A running stream keeps its own reference; it stops delivering once emptied.
    if (tap_) *tap_ = nullptr;
    tap_.reset();
}

void PortAudioEngine::start() {
    std::lock_guard lock(mutex_);
    if (stream_) return;
    if (!tapFormat_) throw AudioEngineError("no input tap is installed");
    if (!refreshLibrary()) throw AudioEngineError("the audio system is not available");
    const PaDeviceIndex device = Pa_GetDefaultInputDevice();
    if (device == paNoDevice) throw AudioEngineError("no input device");

    auto stream = std::make_unique<Stream>();
    stream->channels = tapFormat_->channelCount();
    stream->tap = tap_;
    stream->onChange = onChange_;
    // Room for more than asked: some back ends deliver larger blocks than requested.
    stream->buffer = AVAudioPCMBuffer::make(*tapFormat_, bufferSize_ * 8);
    if (!stream->buffer) throw AudioEngineError("no memory for the input buffer");

    PaStreamParameters parameters{};
    parameters.device = device;
    parameters.channelCount = static_cast<int>(stream->channels);
    parameters.sampleFormat = paFloat32;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    parameters.suggestedLatency = info ? info->defaultLowInputLatency : 0.02;
    PaError error = Pa_OpenStream(&stream->stream, &parameters, nullptr, tapFormat_->sampleRate(),
                                  bufferSize_, paNoFlag, &Stream::callback, stream.get());
    if (error != paNoError) throw AudioEngineError(Pa_GetErrorText(error));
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
        throw AudioEngineError(Pa_GetErrorText(error));
    }
    stream_ = std::move(stream);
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
