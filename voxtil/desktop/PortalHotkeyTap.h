#pragma once

#include <memory>
#include <string>

#include "voxtil/dictation/HotkeyTap.h"

namespace platform::events {
class DesktopPortal;
class PortalShortcut;
enum class PortalState;
}  // namespace platform::events

namespace voxtil {

// The hold key as a shortcut bound through the desktop's GlobalShortcuts portal (GNOME, KDE): the
// desktop asks the user once which keys start dictation, suggesting the hold key; its activation
// is the press and its deactivation the release, in every window. Events arrive on the main loop.
// A session the user refuses or the desktop ends is reported through `told`, and a hold still
// running then ends with a release; the controller's upkeep does not ask the user again.
class PortalHotkeyTap final : public HotkeyTap {
public:
    using Told = std::function<void(platform::events::PortalState state, const std::string& reason)>;

    PortalHotkeyTap(HoldKey key, std::shared_ptr<platform::events::DesktopPortal> portal, Told told = {});
    ~PortalHotkeyTap() override;

    void setHandler(Handler handler) override;
    bool start() override;
    void stop() override;
    bool hasPort() const override { return false; }
    bool isPortEnabled() const override { return true; }
    void enablePort() override {}

    // The shortcut's trigger the desktop is asked to suggest for the hold key ("Alt_R").
    static std::string preferredTrigger(HoldKey key);

    static HotkeyTapFactory factory(std::shared_ptr<platform::events::DesktopPortal> portal, Told told = {});

private:
    struct Shared;
    HoldKey key_;
    std::shared_ptr<platform::events::DesktopPortal> portal_;
    Told told_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<platform::events::PortalShortcut> shortcut_;
};

}  // namespace voxtil
