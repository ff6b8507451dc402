#pragma once

#include <functional>

namespace voxtil {

// The small floating level meter shown while listening and while the text is being written.
class OverlayPanel {
public:
    enum class Mode { listening, working };

    virtual ~OverlayPanel() = default;
    // Shows the overlay, or switches the mode of a visible one. Main thread only.
    virtual void show(Mode mode) = 0;
    // Hides it; harmless when hidden. Main thread only.
    virtual void hide() = 0;
    // Where the meter takes the microphone level from; nothing means 0.
    virtual void setLevelSource(std::function<float()> source) = 0;
};

}  // namespace voxtil
