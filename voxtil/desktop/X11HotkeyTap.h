#pragma once

#include <memory>

#include "platform/dispatch/MainLoop.h"
#include "voxtil/dictation/HotkeyTap.h"

namespace platform::events {
class KeyEventTap;
}

namespace voxtil {

// The hold-key tap on X11: XInput2 raw key events seen on the tap's own thread and connection,
// recognised there, and handed to the main loop in order. It only observes, so no key is ever taken
// from other applications (Fn's own key events included). A lost X connection ends a hold with a
// release and leaves the port disabled; enablePort() connects again.
class X11HotkeyTap final : public HotkeyTap {
public:
    X11HotkeyTap(HoldKey key, platform::dispatch::MainLoop& loop);
    ~X11HotkeyTap() override;

    void setHandler(Handler handler) override;
    bool start() override;
    void stop() override;
    bool hasPort() const override;
    bool isPortEnabled() const override;
    void enablePort() override;

    static HotkeyTapFactory factory(platform::dispatch::MainLoop& loop);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<platform::events::KeyEventTap> tap_;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace voxtil
