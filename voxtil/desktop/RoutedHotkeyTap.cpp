#include "voxtil/desktop/RoutedHotkeyTap.h"

#include "voxtil/dictation/DictationController.h"

namespace voxtil {

struct HoldCommands::Sink {
    explicit Sink(std::shared_ptr<Hold> hold) : hold(std::move(hold)) {}

    HotkeyTap::Handler handler;
    std::shared_ptr<Hold> hold;

    void emit(HotkeyTap::Event event) {
        // A stopped tap tells nobody, so it moves no state: a late event of its key tap would
        // otherwise leave its successor out of step with the controller.
        if (!handler) return;
        hold->told = event == HotkeyTap::Event::pressed;
        handler(event);
    }

    // A key event passes as it came (the recogniser already decided it); it only moves the state.
    void fromKeys(HotkeyTap::Event event) { emit(event); }

    void fromCommand(DictationCommand command) {
        bool press = false;
        switch (command) {
            case DictationCommand::press:
                if (hold->down()) return;
                press = true;
                break;
            case DictationCommand::release:
                if (!hold->down()) return;
                break;
            case DictationCommand::toggle:
                press = !hold->down();
                break;
        }
        emit(press ? HotkeyTap::Event::pressed : HotkeyTap::Event::released);
    }
};

void HoldCommands::deliver(DictationCommand command) {
    if (auto sink = sink_.lock()) sink->fromCommand(command);
}

void HoldCommands::follow(std::weak_ptr<const DictationController> controller) {
    hold_->recording = [controller = std::move(controller)] {
        auto followed = controller.lock();
        return followed && followed->activity() == DictationController::Activity::listening;
    };
}

RoutedHotkeyTap::RoutedHotkeyTap(std::unique_ptr<HotkeyTap> keys, std::shared_ptr<HoldCommands> commands,
                                 bool commandsAnswer)
    : keys_(std::move(keys)),
      commands_(std::move(commands)),
      sink_(std::make_shared<HoldCommands::Sink>(commands_ ? commands_->hold()
                                                           : std::make_shared<HoldCommands::Hold>())),
      commandsAnswer_(commandsAnswer && commands_ != nullptr) {
    if (keys_) {
        std::weak_ptr<HoldCommands::Sink> weak = sink_;
        keys_->setHandler([weak](Event event) {
            if (auto sink = weak.lock()) sink->fromKeys(event);
        });
    }
}

RoutedHotkeyTap::~RoutedHotkeyTap() {
    stop();
}

void RoutedHotkeyTap::setHandler(Handler handler) {
    sink_->handler = std::move(handler);
}

bool RoutedHotkeyTap::start() {
    if (stopped_) return false;
    keysStarted_ = keys_ && keys_->start();
    if (commandsAnswer_) commands_->attach(sink_);
    return keysStarted_ || commandsAnswer_;
}

void RoutedHotkeyTap::stop() {
    if (stopped_) return;
    stopped_ = true;
    // A newer tap may have attached since; only our own sink is detached (it dies with us anyway,
    // and the weak reference then finds nothing).
    sink_->handler = nullptr;
    if (keys_) keys_->stop();
}

bool RoutedHotkeyTap::hasPort() const {
    return keysStarted_ && !stopped_ && keys_->hasPort();
}

bool RoutedHotkeyTap::isPortEnabled() const {
    return keysStarted_ && keys_->isPortEnabled();
}

void RoutedHotkeyTap::enablePort() {
    if (keysStarted_ && !stopped_) keys_->enablePort();
}

}  // namespace voxtil
