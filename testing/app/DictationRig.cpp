/*
 * Fills in the fakes' starting state and builds the one controller they serve. The constructor
 * sets the frontmost application and field context, then make() hands the rig's shared fakes and
 * factories to the controller. After that a test drives the fakes and reads the effects from the
 * same objects, while the change handler logs status texts.
 */
#include "testing/app/DictationRig.h"

namespace testing::app {

DictationRig::DictationRig() {
    workspace->frontmost = voxtil::RunningApplication{"Notes", "org.example.Notes", 777};
    contextReader->field.textBefore = "Dear team,";
    contextReader->field.surroundingText = "Weekly note\nDear team,";
}

// The controller is declared after loop, settings and work, so the rig drops its reference before
// those members are destroyed.
DictationRig::~DictationRig() = default;

voxtil::DictationController& DictationRig::make() {
    // Later calls return the existing controller, so its services are assembled once.
    if (controller) return *controller;
    voxtil::DictationController::Services services{loop, loop.clock(), settings, work};
    services.inserter = inserter;
    services.audio = audio;
    services.transcriber = transcriber;
    services.overlay = overlay;
    services.makeTap = taps.factory();
    services.polish = polish;
    services.writeDefaultPolishConfig = [this] { ++polishDefaultsWritten; };
    services.cleanupStore = cleanupStore;
    services.cleaner = cleaner;
    services.contextReader = contextReader;
    services.accessibilityEnabler = enabler;
    services.focusedElements = focused;
    services.workspace = workspace;
    services.permissions = permissions;
    services.makePolisher = polishers.factory();
    services.maximumRecordingSamples = maximumRecordingSamples;
    controller = std::make_shared<voxtil::DictationController>(std::move(services));
    controller->setOnChange([this] {
        ++changes;
        auto text = controller->statusText();
        // Only neighbouring repeats are dropped: A, A, B, A is stored as A, B, A, while changes
        // counts all four.
        if (statuses.empty() || statuses.back() != text) statuses.push_back(text);
    });
    return *controller;
}

}  // namespace testing::app
