#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "voxtil/dictation/HotkeyTap.h"

namespace platform::events {
class DesktopPortal;
class PortalShortcut;
enum class PortalState;
}  // namespace platform::events

namespace voxtil {

// The hold key as a shortcut bound through the desktop's GlobalShortcuts portal (GNOME, KDE): the
// desktop asks the user once which keys start dictation, suggesting the hold key (a later start
// finds the shortcut bound and asks nothing, unless the hold key changed); its activation
// is the press and its deactivation the release, in every window. Events arrive on the main loop.
// A session the user refuses or the desktop ends is reported through `told`, and a hold still
// running then ends with a release; the controller's upkeep does not ask the user again.
class PortalHotkeyTap final : public HotkeyTap {
public:
    using Told = std::function<void(platform::events::PortalState state, const std::string& reason)>;
    // Where the trigger the shortcut was last bound for is kept: the desktop keeps the binding, so
    // an unchanged hold key asks the user nothing, and a changed one binds again.
    struct BoundTrigger {
        std::function<std::optional<std::string>()> load;
        std::function<void(const std::string& trigger)> store;
    };

    PortalHotkeyTap(HoldKey key, std::shared_ptr<platform::events::DesktopPortal> portal, Told told = {},
                    BoundTrigger bound = {});
    ~PortalHotkeyTap() override;

    void setHandler(Handler handler) override;
    bool start() override;
    void stop() override;
    bool hasPort() const override { return false; }
    bool isPortEnabled() const override { return true; }
    void enablePort() override {}

    // The shortcut's trigger the desktop is asked to suggest for the hold key ("Alt_R").
    static std::string preferredTrigger(HoldKey key);

    static HotkeyTapFactory factory(std::shared_ptr<platform::events::DesktopPortal> portal, Told told = {},
                                    BoundTrigger bound = {});

private:
    struct Shared;
    HoldKey key_;
    std::shared_ptr<platform::events::DesktopPortal> portal_;
    Told told_;
    BoundTrigger bound_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<platform::events::PortalShortcut> shortcut_;
};

}  // namespace voxtil
