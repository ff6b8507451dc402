#include "voxtil/desktop/EvdevHotkeyTap.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/events/EvdevKeyboards.h"
#include "platform/events/HoldKeyRecognizer.h"

namespace voxtil {

// What the reader's thread and the main loop share. The handler is touched only on the main
// thread; the recogniser and translator only on the reader's thread.
struct EvdevHotkeyTap::Shared {
    platform::dispatch::MainLoop& loop;
    platform::events::WatchedKey watched;
    Handler handler;
    std::mutex mutex;  // guards source and thread
    std::shared_ptr<platform::events::InputEventSource> source;
    std::thread thread;
    std::atomic<bool> listening{false};
    // Set while the tap itself ends the reader, whose end is then no lost device.
    std::atomic<bool> ending{false};

    Shared(platform::dispatch::MainLoop& l, HoldKey key)
        : loop(l), watched{keyCode(key), modifierMask(key), key == HoldKey::fn} {}

    void end() {
        std::unique_lock lock(mutex);
        auto ended = source;
        auto reader = std::move(thread);
        lock.unlock();
        this->ending = true;
        if (ended) ended->interrupt();
        if (reader.joinable()) reader.join();
        this->ending = false;
    }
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
    return HotkeyTap::Event::released;
}

void read(std::weak_ptr<EvdevHotkeyTap::Shared> weak, std::shared_ptr<platform::events::InputEventSource> source,
          platform::events::WatchedKey watched, platform::dispatch::MainLoop& loop) {
    platform::events::HoldKeyRecognizer recognizer(watched);
    platform::events::EvdevKeyTranslator translator;
    const auto post = [&](const platform::events::KeyEvent& event) {
        const auto outcome = recognizer.handle(event);
        if (!outcome.moment) return;
        const HotkeyTap::Event emitted = toEvent(*outcome.moment);
        // Events reach the handler on the main thread, in the order they were recognised; none
        // after the tap has gone.
        loop.post([weak, emitted] {
            auto alive = weak.lock();
            if (alive && alive->handler) alive->handler(emitted);
        });
    };
    while (auto event = source->next()) {
        if (auto key = translator.translate(*event)) post(*key);
    }
    // The source ended: a hold in progress ends with it, unless the tap ended it on purpose. The
    // port is disabled before the release is posted, so whoever handles the release finds it so.
    auto shared = weak.lock();
    if (shared && shared->ending) return;
    if (shared) shared->listening = false;
    post({platform::events::KeyEventType::tapDisabled, 0, 0});
}

}  // namespace

EvdevHotkeyTap::EvdevHotkeyTap(HoldKey key, platform::dispatch::MainLoop& loop, Open open)
    : shared_(std::make_shared<Shared>(loop, key)), open_(std::move(open)) {}

EvdevHotkeyTap::~EvdevHotkeyTap() {
    shared_->end();
}

void EvdevHotkeyTap::setHandler(Handler handler) {
    shared_->handler = std::move(handler);
}

bool EvdevHotkeyTap::open() {
    shared_->end();
    auto opening = open_();
    problem_ = opening.problem;
    if (!opening.source) return false;
    std::shared_ptr<platform::events::InputEventSource> source = std::move(opening.source);
    std::lock_guard lock(shared_->mutex);
    shared_->source = source;
    shared_->listening = true;
    shared_->thread = std::thread(read, std::weak_ptr<Shared>(shared_), source, shared_->watched,
                                  std::ref(shared_->loop));
    return true;
}

bool EvdevHotkeyTap::start() {
    if (stopped_) return false;
    started_ = open();
    return started_;
}

void EvdevHotkeyTap::stop() {
    stopped_ = true;
    shared_->end();
}

bool EvdevHotkeyTap::hasPort() const {
    return started_ && !stopped_;
}

bool EvdevHotkeyTap::isPortEnabled() const {
    return !stopped_ && shared_->listening.load();
}

void EvdevHotkeyTap::enablePort() {
    if (started_ && !stopped_ && !shared_->listening.load()) open();
}

HotkeyTapFactory EvdevHotkeyTap::factory(platform::dispatch::MainLoop& loop, Open open) {
    return [&loop, open](HoldKey key) -> std::unique_ptr<HotkeyTap> {
        return std::make_unique<EvdevHotkeyTap>(key, loop, open);
    };
}

std::vector<HoldKey> holdKeysOnEvdevKeyboards(const EvdevHotkeyTap::Open& open) {
    const auto opening = open();
    std::vector<HoldKey> keys;
    for (HoldKey key : allHoldKeys) {
        const auto code = platform::events::linuxKeyForKeyCode(keyCode(key));
        if (!opening.source || (code && opening.source->hasKey(*code))) keys.push_back(key);
    }
    return keys;
}

}  // namespace voxtil
