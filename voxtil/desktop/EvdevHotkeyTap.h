#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/MainLoop.h"
#include "voxtil/dictation/HotkeyTap.h"

namespace platform::events {
struct EvdevOpening;
}

namespace voxtil {

// The hold-key tap from the keyboards' evdev devices, for sessions whose display server gives no
// client the key stream (Wayland): events read on the tap's own thread, recognised there and handed
// to the main loop in order. The devices are read, never grabbed, so no key is taken from anyone.
// When the devices vanish a hold ends with a release and the port is disabled; enablePort()
// opens them again.
class EvdevHotkeyTap final : public HotkeyTap {
public:
    // Opens the keyboards (openEvdevKeyboards, or a recorded stream in tests).
    using Open = std::function<platform::events::EvdevOpening()>;

    EvdevHotkeyTap(HoldKey key, platform::dispatch::MainLoop& loop, Open open);
    ~EvdevHotkeyTap() override;

    void setHandler(Handler handler) override;
    bool start() override;
    void stop() override;
    bool hasPort() const override;
    bool isPortEnabled() const override;
    void enablePort() override;

    // Why the last start found no keyboard to read (empty when it did).
    const std::string& problem() const { return problem_; }

    static HotkeyTapFactory factory(platform::dispatch::MainLoop& loop, Open open);

    struct Shared;

private:
    bool open();

    std::shared_ptr<Shared> shared_;
    Open open_;
    std::string problem_;
    bool started_ = false;
    bool stopped_ = false;
};

// The hold keys some keyboard of the source has; every one when the keyboards cannot be read.
std::vector<HoldKey> holdKeysOnEvdevKeyboards(const EvdevHotkeyTap::Open& open);

}  // namespace voxtil
