#include "platform/events/HoldKeyRecognizer.h"

#include "platform/events/KeyCodes.h"

namespace platform::events {

HoldKeyRecognizer::Outcome HoldKeyRecognizer::handle(const KeyEvent& event) {
    switch (event.type) {
        case KeyEventType::tapDisabled:
            // A hold in progress ends with a normal release, interrupted or not: the tap can no
            // longer see the key come up.
            if (isDown_) {
                isDown_ = false;
                return {true, Moment::released};
            }
            return {true, std::nullopt};

        case KeyEventType::flagsChanged: {
            if (event.keyCode != key_.keyCode) return {true, std::nullopt};
            const bool down = (event.flags & key_.modifierMask) != 0;
            // Another modifier changing while the hold key stays down is no event.
            if (down == isDown_) return {true, std::nullopt};
            isDown_ = down;
            if (down) {
                wasInterrupted_ = false;
                return {true, Moment::pressed};
            }
            if (wasInterrupted_) return {true, std::nullopt};
            return {true, Moment::released};
        }

        case KeyEventType::keyDown:
        case KeyEventType::keyUp:
            if (key_.swallowsFunctionKeyEvents && event.keyCode == keycode::functionKeyEvent) {
                return {false, std::nullopt};
            }
            if (event.type == KeyEventType::keyDown && isDown_ && !wasInterrupted_) {
                wasInterrupted_ = true;
                return {true, Moment::interrupted};
            }
            return {true, std::nullopt};
    }
    return {true, std::nullopt};
}

}  // namespace platform::events
