#include "fuzz/Targets.h"
#include "platform/avfoundation/AVAudioFile.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"
#include "platform/avfoundation/AVError.h"

namespace voxtil::fuzz {

// An audio file the user drops on the app: open it (any format libsndfile detects), size it for
// conversion to 16 kHz (a header may claim any length) and read it through to its end.
int audioFile(const std::uint8_t* data, std::size_t size) {
    using namespace platform::avfoundation;
    const auto file = scratch() / "audio" / "input";
    writeFile(file, data, size);
    try {
        auto audio = AVAudioFile::forReading(file);
        audio->convertedLength(16000);
        auto buffer = AVAudioPCMBuffer::make(audio->processingFormat(), 4096);
        if (!buffer) return 0;
        // The file on disk is a few kilobytes: a read loop longer than its bytes allow is a fault.
        for (std::size_t reads = 0; reads <= 16 * (size + 1); ++reads) {
            audio->read(*buffer);
            if (buffer->frameLength() == 0) return 0;
        }
        __builtin_trap();
    } catch (const AVError&) {
    }
    return 0;
}

}  // namespace voxtil::fuzz
