/*
 * Wires concrete objects into the code that does each mode's work and passes its result back as an
 * exit status. Nothing is kept between calls: a mode builds what it needs as locals, and some
 * contexts only borrow pointers to them, so those locals have to outlive the run. Most modes
 * return the status they are given; the snapshot and command modes turn a success or failure into
 * 0 or 1 themselves.
 */
#include "voxtil/LaunchModes.h"

#include <cstdio>

#include <cstdlib>
#include <memory>

#include "platform/dispatch/MainLoop.h"
#include "voxtil/MenuBarApp.h"
#include "voxtil/cleanup/CleanupStages.h"
#include "voxtil/cleanup/HttpPolishClient.h"
#include "voxtil/cleanup/HubCleanupModelStore.h"
#include "voxtil/cleanup/LlamaLocalCleaner.h"
#include "voxtil/cleanup/PolishConfig.h"
#include "voxtil/cleanup/PolishKey.h"
#include "voxtil/dashboard/DashboardWindow.h"
#include "voxtil/desktop/DictationCommands.h"
#include "voxtil/diagnostics/SelfTest.h"
#include "voxtil/speech/AurelonSpeechBackend.h"
#include "voxtil/speech/SpeechAudioReader.h"

namespace voxtil {

int LaunchModes::selfTest(const std::vector<std::string>& paths) {
    SelfTest::RunContext context;
    // A transcriber of its own: the self-test never shares one with a running application.
    context.transcriber = std::make_shared<Transcriber>(std::make_shared<AurelonSpeechBackend>());
    context.model = Settings::shared().model();
    context.supportDirectory = Settings::supportDirectory();
    // Unset, the variable leaves the context's own default; set but empty, it still replaces that
    // default with an empty string.
    if (const char* terms = std::getenv("VOXTIL_TERMS")) context.terms = std::string(terms);
    context.readAudio = speechAudioReader();
    context.print = DiagnosticOutput::standardOutput();
    context.problem = DiagnosticOutput::standardError();
    return SelfTest::run(paths, context);
}

int LaunchModes::polishTest(const std::string& baseURL) {
    return SelfTest::polish(baseURL, DiagnosticOutput::standardOutput());
}

int LaunchModes::polishCases(const std::string& path) {
    // Reads the user's provider settings and the stored key.
    HttpPolishClient client(std::nullopt, std::nullopt);
    return SelfTest::polishCases(path, client, DiagnosticOutput::standardOutput(), DiagnosticOutput::standardError());
}

int LaunchModes::localCases(const std::string& path, const std::filesystem::path& modelPath) {
    // Declared before the context, which holds a bare pointer to it, so it is destroyed after the
    // context.
    LlamaLocalCleaner cleaner;
    SelfTest::LocalContext context;
    context.cleaner = &cleaner;
    context.print = DiagnosticOutput::standardOutput();
    context.problem = DiagnosticOutput::standardError();
    return SelfTest::localCases(path, modelPath, context);
}

int LaunchModes::downloadTest() {
    // The store reports on the main loop, so the mode runs there while the loop turns.
    platform::dispatch::GLibMainLoop loop;
    // The store keeps a reference to the loop and cancels its transfer when destroyed, so the loop
    // is declared first and goes last.
    HubCleanupModelStore store(loop, HubCleanupModelStore::Options{});
    SelfTest::DownloadContext context;
    context.store = &store;
    context.loop = &loop;
    // Compares only the file's size; the digest is checked by the store after a transfer.
    context.installedCheck = [&store] { return HubCleanupModelStore::isInstalled(store.directory()); };
    context.print = DiagnosticOutput::standardOutput();
    context.problem = DiagnosticOutput::standardError();
    // Stays 1 if the loop ends without a result, so that counts as a failure.
    int status = 1;
    bool finished = false;
    SelfTest::download(context, [&](int result) {
        status = result;
        finished = true;
        loop.quit();
    });
    // An installed model ends the mode before the loop ever turns; a quit asked for then would be lost.
    if (!finished) loop.run();
    return status;
}

int LaunchModes::polishBench() {
    return SelfTest::polishBench(PolishKey::load(), PolishConfig::load(), DiagnosticOutput::standardOutput(),
                                 platform::dispatch::SystemClock::shared(), DiagnosticOutput::standardError());
}

int LaunchModes::dashboardSnapshot(const std::string& path) {
    // A run that wrote no image says so through its status, so scripts notice.
    if (DashboardWindow::writeSnapshot(path)) return 0;
    std::fprintf(stderr, "voxtil: could not write the dashboard image to %s\n", path.c_str());
    return 1;
}

int LaunchModes::command(const std::string& name) {
    // The fallback: "toggle" matches neither test below, and nor does any other unknown name, so
    // all of them are sent as a toggle.
    DictationCommand command = DictationCommand::toggle;
    if (name == "press") command = DictationCommand::press;
    if (name == "release") command = DictationCommand::release;
    // A returned value is the reason for the failure; an empty one means success.
    if (auto problem = sendDictationCommand(command)) {
        std::fprintf(stderr, "voxtil: %s\n", problem->c_str());
        return 1;
    }
    return 0;
}

int LaunchModes::menuBar() {
    // MenuBarApp::run calls this after the desktop services are filled in and before it moves the
    // services into the controller, so the clock is already set here. Without a display it returns
    // 1 and never calls it.
    return MenuBarApp::run([](DictationController::Services& services) {
        services.transcriber =
            std::make_shared<Transcriber>(std::make_shared<AurelonSpeechBackend>(), services.clock);
        CleanupStages::fill(services);
    });
}

}  // namespace voxtil
