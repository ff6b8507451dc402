/*
 * Turns key events seen on the tap's thread into pressed, released and interrupted events for a
 * handler on the main loop. The tap's callback feeds the recogniser, and each moment it reports is
 * posted to the loop, which then calls the handler. Callback and posted tasks hold weak pointers
 * to the shared state, so they do nothing once the tap is destroyed. stop() is final: neither
 * start() nor enablePort() starts the tap again.
 */
#include "voxtil/desktop/X11HotkeyTap.h"

#include "platform/events/HoldKeyRecognizer.h"
#include "platform/events/KeyEventTap.h"

namespace voxtil {

// What the tap's thread and the main loop share. The handler is touched only on the main thread;
// the recogniser only on the tap's thread.
struct X11HotkeyTap::Shared {
    platform::dispatch::MainLoop& loop;
    platform::events::HoldKeyRecognizer recognizer;
    Handler handler;

    Shared(platform::dispatch::MainLoop& l, HoldKey key)
        : loop(l),
          recognizer(platform::events::WatchedKey{keyCode(key), modifierMask(key), key == HoldKey::fn}) {}
};

namespace {

HotkeyTap::Event toEvent(platform::events::HoldKeyRecognizer::Moment moment) {
    switch (moment) {
        case platform::events::HoldKeyRecognizer::Moment::pressed:
            return HotkeyTap::Event::pressed;
        case platform::events::HoldKeyRecognizer::Moment::released:
            return HotkeyTap::Event::released;
        case platform::events::HoldKeyRecognizer::Moment::interrupted:
            return HotkeyTap::Event::interrupted;
    }
    // Reached only for a value outside the enumeration; a release ends the hold.
    return HotkeyTap::Event::released;
}

}  // namespace

X11HotkeyTap::X11HotkeyTap(HoldKey key, platform::dispatch::MainLoop& loop)
    : shared_(std::make_shared<Shared>(loop, key)) {
    std::weak_ptr<Shared> weak = shared_;
    tap_ = std::make_unique<platform::events::KeyEventTap>([weak](const platform::events::KeyEvent& event) {
        auto shared = weak.lock();
        if (!shared) return;
        const auto outcome = shared->recognizer.handle(event);
        if (!outcome.moment) return;
        const Event emitted = toEvent(*outcome.moment);
        // Events reach the handler on the main thread, in the order they were recognised; none
        // after the tap has gone.
        shared->loop.post([weak, emitted] {
            // Locked a second time because the tap may be destroyed between posting and running.
            auto alive = weak.lock();
            if (alive && alive->handler) alive->handler(emitted);
        });
    });
}

X11HotkeyTap::~X11HotkeyTap() {
    tap_->stop();
}

// Call it on the main thread, where posted tasks read the handler without a lock. Events that run
// while none is set are dropped.
void X11HotkeyTap::setHandler(Handler handler) {
    shared_->handler = std::move(handler);
}

bool X11HotkeyTap::start() {
    if (stopped_) return false;
    started_ = tap_->start();
    return started_;
}

void X11HotkeyTap::stop() {
    stopped_ = true;
    tap_->stop();
}

bool X11HotkeyTap::hasPort() const {
    return started_ && !stopped_;
}

bool X11HotkeyTap::isPortEnabled() const {
    return tap_->isListening();
}

// `started_` is left alone, so a failed reconnection can be tried again; isPortEnabled() tells the
// outcome.
void X11HotkeyTap::enablePort() {
    if (started_ && !stopped_) tap_->start();
}

// The loop is kept by reference and must outlive the factory and its taps.
HotkeyTapFactory X11HotkeyTap::factory(platform::dispatch::MainLoop& loop) {
    return [&loop](HoldKey key) -> std::unique_ptr<HotkeyTap> {
        return std::make_unique<X11HotkeyTap>(key, loop);
    };
}

}  // namespace voxtil
