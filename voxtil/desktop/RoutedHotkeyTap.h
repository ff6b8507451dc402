#pragma once

#include <functional>
#include <memory>

#include "voxtil/desktop/DictationCommands.h"
#include "voxtil/dictation/HotkeyTap.h"

namespace voxtil {

class DictationController;

// Where the commands of a desktop shortcut go: the tap that currently runs, if any. The command
// server hands its commands here; taps attach while they run. Main thread only.
class HoldCommands {
public:
    // Passes the command to the running tap; dropped when none runs (the controller has no tap
    // while access is missing, say).
    void deliver(DictationCommand command);

    // The controller the commands drive. From then on the hold is down while it records: a press it
    // refused (the model not ready, the last dictation still being written) or a recording it ended
    // by itself (at its length limit) leaves nothing held, so the next "toggle" starts a dictation
    // instead of ending one that does not exist.
    void follow(std::weak_ptr<const DictationController> controller);

    // Whether the hold is down. It outlives the taps: when the controller replaces its tap (a new
    // hold key), a dictation started by "toggle" is still running, and the next "toggle" must end it.
    struct Hold {
        // As the controller was last told; used while no controller is followed.
        bool told = false;
        std::function<bool()> recording;
        bool down() const { return recording ? recording() : told; }
    };

    struct Sink;
    void attach(std::weak_ptr<Sink> sink) { sink_ = std::move(sink); }
    const std::shared_ptr<Hold>& hold() const { return hold_; }

private:
    std::weak_ptr<Sink> sink_;
    std::shared_ptr<Hold> hold_ = std::make_shared<Hold>();
};

// The hold key as the controller sees it, fed by two routes: the key tap of the session (may be
// absent, or fail to start) and the commands. Both agree on one held state, so a press while held
// or a release while not held changes nothing, and "toggle" presses or releases by that state
// (whether the followed controller records, see HoldCommands::follow).
// Starts when either route runs; the port is the key tap's.
class RoutedHotkeyTap final : public HotkeyTap {
public:
    RoutedHotkeyTap(std::unique_ptr<HotkeyTap> keys, std::shared_ptr<HoldCommands> commands, bool commandsAnswer);
    ~RoutedHotkeyTap() override;

    void setHandler(Handler handler) override;
    bool start() override;
    void stop() override;
    bool hasPort() const override;
    bool isPortEnabled() const override;
    void enablePort() override;

    // Whether the key tap started (false: only the commands reach the controller).
    bool keysRunning() const { return keysStarted_; }

private:
    std::unique_ptr<HotkeyTap> keys_;
    std::shared_ptr<HoldCommands> commands_;
    std::shared_ptr<HoldCommands::Sink> sink_;
    bool commandsAnswer_;
    bool keysStarted_ = false;
    bool stopped_ = false;
};

}  // namespace voxtil
