/*
 * Puts the platform layer's workspace behind the application's own interface, converting its
 * application records on the way and, when asked to, turning to the accessibility registry for the
 * frontmost application.
 */
#include "voxtil/desktop/DesktopWorkspace.h"

#include <unistd.h>

#include "platform/accessibility/AccessibleText.h"
#include "platform/appkit/Workspace.h"

namespace voxtil {
namespace {

std::optional<RunningApplication> convert(const std::optional<platform::appkit::RunningApplication>& app) {
    if (!app) return std::nullopt;
    return RunningApplication{app->localizedName, app->bundleIdentifier, app->processIdentifier};
}

}  // namespace

DesktopWorkspace::DesktopWorkspace(bool askAccessibility)
    : workspace_(std::make_unique<platform::appkit::Workspace>()), askAccessibility_(askAccessibility) {}

DesktopWorkspace::~DesktopWorkspace() = default;

std::optional<RunningApplication> DesktopWorkspace::frontmostApplication() const {
    // The platform's answer wins; the registry is asked just when there is none and the
    // constructor's flag allows it.
    if (auto app = convert(platform::appkit::Workspace::frontmostApplication())) return app;
    if (!askAccessibility_) return std::nullopt;
    const auto active = platform::accessibility::Accessibility::activeApplication();
    if (!active) return std::nullopt;
    // The registry's name fills both the display name and the bundle identifier, so code comparing
    // identifiers sees the name here.
    return RunningApplication{active->name, active->name, active->processIdentifier};
}

std::int32_t DesktopWorkspace::currentProcessIdentifier() const {
    return static_cast<std::int32_t>(getpid());
}

void DesktopWorkspace::onApplicationActivated(
    std::function<void(std::optional<RunningApplication>)> handler) {
    workspace_->onApplicationActivated(
        [handler = std::move(handler)](std::optional<platform::appkit::RunningApplication> app) {
            // An empty handler is tolerated, and an absent application is passed on as nullopt,
            // not dropped.
            if (handler) handler(convert(app));
        });
}

void DesktopWorkspace::onWake(std::function<void()> handler) {
    workspace_->onWake(std::move(handler));
}

}  // namespace voxtil
