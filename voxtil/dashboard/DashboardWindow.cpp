/*
 * Owns the dashboard's model and creates its view and window the first time they are shown.
 * Changes in the model, and the view's own onStateChange, mark the window for rebuilding, which
 * calls the view's body() again. A second path needs no window: it fills a separate model with
 * sample data, steered by environment variables, and renders the view to a PNG file.
 */
#include "voxtil/dashboard/DashboardWindow.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/foundation/Identifiers.h"
#include "platform/ui/Image.h"
#include "platform/ui/Window.h"

namespace voxtil {

using namespace platform::ui;

namespace {

const char* environment(const char* name) {
    return std::getenv(name);
}

// Each call makes a new id, which keeps the sample rows distinct for the view, where the open and
// copied rows are matched by id.
DashboardModel::HistoryEntry sample(std::chrono::seconds ago, std::string app, std::size_t words,
                                    double audio, double totalMs, std::string text, std::string polish) {
    DashboardModel::HistoryEntry e;
    e.id = platform::foundation::makeUuidString();
    e.date = std::chrono::system_clock::now() - ago;
    e.app = std::move(app);
    e.words = words;
    e.audioSeconds = audio;
    e.totalMs = totalMs;
    e.text = std::move(text);
    e.polish = std::move(polish);
    return e;
}

}  // namespace

DashboardWindow::DashboardWindow(DashboardServices services, Settings& settings)
    : services_(services.withFallbacks()), model_(settings) {}

DashboardWindow::~DashboardWindow() {
    // A negative value means that show() never got as far as registering the observer.
    if (observer_ >= 0) model_.removeObserver(observer_);
}

// The page and the fresh data are set before the window exists, so its first drawing already has
// them. If the window system cannot start, nothing is created and the next call tries again. Later
// calls reuse the same view, so its period and open row survive.
void DashboardWindow::show(const std::shared_ptr<DictationController>& controller,
                           std::optional<DashboardModel::Page> page) {
    if (page) model_.setPage(*page);
    model_.refresh(controller);
    if (!window_) {
        if (!Window::initialize()) return;
        // The view comes before the window, whose draw function uses it, and both redraw callbacks
        // are set last because they use the window.
        view_ = std::make_unique<DashboardView>(model_, services_);
        window_ = std::make_unique<Window>("Voxtil", contentSize,
                                           [this](Appearance appearance) { return view_->body(appearance); });
        view_->onStateChange = [this] { window_->setNeedsRebuild(); };
        observer_ = model_.observe([this] { window_->setNeedsRebuild(); });
    }
    window_->present();
}

bool DashboardWindow::isVisible() const {
    return window_ && window_->isVisible();
}

// A hidden window skips the refresh without going stale, because show() refreshes before
// presenting.
void DashboardWindow::refreshIfVisible(const std::shared_ptr<DictationController>& controller) {
    if (isVisible()) model_.refresh(controller);
}

void DashboardWindow::prepareSnapshotModel(DashboardModel& model) {
    model.setStats(DashboardStats::load());
    model.setHistory({
        sample(std::chrono::seconds(0), "Notes", 34, 12.4, 148,
               "We finished the research phase today, and the main finding is that streaming audio matters "
               "most.",
               "ready at release"),
        sample(std::chrono::seconds(90), "Mail", 9, 3.1, 96, "Thanks, I will send the file this afternoon.",
               "not needed"),
        sample(std::chrono::seconds(400), "Safari", 61, 24, 912,
               "So the plan for next week is to build the recorder, wire in the model, and then measure "
               "everything "
               "on real recordings before we add features. After that we ship.",
               "waited 780 ms"),
    });
    // Being set is enough, even to an empty value; the same holds for VOXTIL_KEYED below.
    if (environment("VOXTIL_EMPTY")) model.setHistory({});
    if (const char* page = environment("VOXTIL_PAGE"); page && std::strcmp(page, "settings") == 0) {
        model.setPage(DashboardModel::Page::settings);
    }
    model.setStatus("Ready. Hold " + std::string(displayName(model.settings().holdKey())) + " and speak.");
    const bool keyed = environment("VOXTIL_KEYED") != nullptr;
    model.setPolishConfigured(keyed);
    // Active needs both a key and the setting, so a keyed snapshot can still show polish switched
    // off.
    model.setPolishActive(keyed && model.settings().polishEnabled());

    using Kind = CleanupModelStore::State::Kind;
    CleanupModelStore::State state;
    const char* local = environment("VOXTIL_LOCAL");
    const std::string localValue = local ? local : "";
    if (localValue == "missing") {
        state.kind = Kind::missing;
    } else if (localValue == "downloading") {
        state.kind = Kind::downloading;
        state.fraction = 0.43;
    } else if (localValue == "failed") {
        state.kind = Kind::failed;
        state.message = "The download stopped. Check the connection and try again.";
    } else {
        // Unset and unknown values end here too, so a plain snapshot shows the model installed.
        // Only this case also marks it ready.
        state.kind = Kind::installed;
        model.setLocalReady(true);
    }
    model.setLocalState(state);
}

Appearance DashboardWindow::snapshotAppearance() {
    if (const char* appearance = environment("VOXTIL_APPEARANCE")) {
        // Any value other than "light" gives dark; only an unset variable follows the system.
        return std::strcmp(appearance, "light") == 0 ? Appearance::light : Appearance::dark;
    }
    return Window::systemAppearance();
}

bool DashboardWindow::writeSnapshot(const std::string& path, DashboardServices services) {
    // The model, view and scene are declared in the order they depend on each other, since the
    // view refers to the model and the scene's function to the view.
    DashboardModel model;
    prepareSnapshotModel(model);
    DashboardView view(model, std::move(services));
    Scene scene([&view](Appearance appearance) { return view.body(appearance); }, contentSize,
                snapshotAppearance());
    const auto image = Image::render(scene, 2);
    // False when either the rendering or the writing fails.
    return image && image->writePng(path);
}

}  // namespace voxtil
