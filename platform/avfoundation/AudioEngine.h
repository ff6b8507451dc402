#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/avfoundation/AVAudioFormat.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"

namespace platform::avfoundation {

// The audio system refused to start the input.
class AudioEngineError : public std::runtime_error {
public:
    explicit AudioEngineError(const std::string& detail)
        : std::runtime_error("The microphone could not be started: " + detail) {}
};

// The microphone side of an audio engine: one input with a tap that receives every captured
// buffer in the input's own format, on the engine's audio thread.
class AudioEngine {
public:
    // Called on the audio thread for each captured buffer; the buffer is valid during the call.
    using TapBlock = std::function<void(const AVAudioPCMBuffer& buffer)>;

    virtual ~AudioEngine() = default;

    // The format the default input delivers now; nothing when there is no input device.
    virtual std::optional<AVAudioFormat> inputFormat() = 0;
    // Buffers of about `bufferSize` frames in `format` (which must be inputFormat()) go to `tap`,
    // replacing the tap installed before (a running input delivers to the new one from its next
    // buffer on).
    virtual void installTap(std::uint32_t bufferSize, const AVAudioFormat& format, TapBlock tap) = 0;
    // Once this returns the tap is not running and is never called again, so what it refers to may
    // go; safe while the input runs.
    virtual void removeTap() = 0;
    // Throws AudioEngineError.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // Called, on any thread, when the input went away or changed while running (the device was
    // unplugged, the sound server moved it): the owner restarts on the new configuration.
    virtual void setConfigurationChangeHandler(std::function<void()> handler) = 0;
};

// The default input device through PortAudio (ALSA, PulseAudio or PipeWire underneath), at the
// device's own rate, 32-bit float, one or two channels. The audio library stays initialised, so a
// start opens the stream at once; the device list is read again only when it may be out of date: a
// start failed (then the start is tried once more), a running input went away, or no input was
// found. ALSA's and JACK's own complaints go to the system log at debug level.
class PortAudioEngine final : public AudioEngine {
public:
    PortAudioEngine();
    ~PortAudioEngine() override;

    std::optional<AVAudioFormat> inputFormat() override;
    void installTap(std::uint32_t bufferSize, const AVAudioFormat& format, TapBlock tap) override;
    void removeTap() override;
    void start() override;
    void stop() override;
    bool isRunning() const override;
    void setConfigurationChangeHandler(std::function<void()> handler) override;

    // How often this process has read the device list.
    static std::uint64_t deviceScans();
    // Reads the device list now if it has not been read, so that the first start does not wait
    // for it. Any thread; blocks while it reads.
    static void prepare();

    struct Stream;
    struct TapSlot;

private:
    // Opens and starts a stream on the default input; nothing, with the reason in `problem`, when
    // that failed. With mutex_ held.
    std::unique_ptr<Stream> open(std::string& problem);

    mutable std::mutex mutex_;
    std::uint32_t bufferSize_ = 1024;
    std::optional<AVAudioFormat> tapFormat_;
    // Shared with the running stream, whose callback holds the slot's lock while it calls the tap.
    std::shared_ptr<TapSlot> tap_;
    std::shared_ptr<std::function<void()>> onChange_;
    std::unique_ptr<Stream> stream_;
};

}  // namespace platform::avfoundation
