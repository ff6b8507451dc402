/*
 * Turns a desktop portal shortcut into press and release events for a hold key. start() creates
 * the shortcut, whose callbacks pass through one filter that drops repeats before calling the
 * handler. The handler and the held state live in a shared block the callbacks reference only
 * weakly, so an event arriving after the tap is gone does nothing.
 */
#include "voxtil/desktop/PortalHotkeyTap.h"

#include "platform/events/DesktopPortal.h"

namespace voxtil {

struct PortalHotkeyTap::Shared {
    Handler handler;
    bool held = false;
};

PortalHotkeyTap::PortalHotkeyTap(HoldKey key, std::shared_ptr<platform::events::DesktopPortal> portal,
                                 Told told, BoundTrigger bound)
    : key_(key),
      portal_(std::move(portal)),
      told_(std::move(told)),
      bound_(std::move(bound)),
      shared_(std::make_shared<Shared>()) {}

PortalHotkeyTap::~PortalHotkeyTap() {
    stop();
}

void PortalHotkeyTap::setHandler(Handler handler) {
    shared_->handler = std::move(handler);
}

std::string PortalHotkeyTap::preferredTrigger(HoldKey key) {
    switch (key) {
        case HoldKey::rightOption:
            return "Alt_R";
        case HoldKey::rightCommand:
            return "Super_R";
        case HoldKey::fn:
            return "XF86Fn";
    }
    return {};
}

// An existing shortcut counts as started whatever its state, so calling again does not bind a
// second time; stop() has to come first. Without a portal the result is false.
bool PortalHotkeyTap::start() {
    if (shortcut_ || !portal_) return shortcut_ != nullptr;
    using platform::events::PortalState;
    std::weak_ptr<Shared> weak = shared_;
    const auto deliver = [weak](Event event) {
        auto shared = weak.lock();
        if (!shared) return;
        // The desktop may repeat an activation; the held state says what is new.
        if (event == Event::pressed && shared->held) return;
        if (event == Event::released && !shared->held) return;
        shared->held = event == Event::pressed;
        if (shared->handler) shared->handler(event);
    };
    const std::string trigger = preferredTrigger(key_);
    // Nothing kept (a first start): a binding the desktop has is the user's choice, kept as it is.
    const auto lastBound = bound_.load ? bound_.load() : std::nullopt;
    // With "Alt_R" stored and rightCommand now chosen, the trigger is "Super_R" and the shortcut
    // is bound anew; with nothing stored, rebind stays false.
    const bool rebind = lastBound && *lastBound != trigger;
    shortcut_ = std::make_unique<platform::events::PortalShortcut>(
        portal_, platform::events::PortalShortcut::Binding{"dictate", "Hold to dictate", trigger, rebind},
        [deliver](bool pressed) { deliver(pressed ? Event::pressed : Event::released); },
        [deliver, told = told_, store = bound_.store, trigger](PortalState state, const std::string& reason) {
            // Stored only once running, so a refused change leaves the old trigger and the next
            // start asks for a rebind again.
            if (state == PortalState::running && store) store(trigger);
            // Ends a hold the desktop can no longer release; without one, the filter drops this
            // event.
            if (state != PortalState::starting && state != PortalState::running) deliver(Event::released);
            if (told) told(state, reason);
        });
    return shortcut_->state() == PortalState::starting || shortcut_->state() == PortalState::running;
}

void PortalHotkeyTap::stop() {
    shortcut_.reset();
}

HotkeyTapFactory PortalHotkeyTap::factory(std::shared_ptr<platform::events::DesktopPortal> portal, Told told,
                                          BoundTrigger bound) {
    return [portal, told, bound](HoldKey key) -> std::unique_ptr<HotkeyTap> {
        return std::make_unique<PortalHotkeyTap>(key, portal, told, bound);
    };
}

}  // namespace voxtil
