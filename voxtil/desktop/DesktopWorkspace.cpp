#include "voxtil/desktop/DesktopWorkspace.h"

#include <unistd.h>

#include "platform/appkit/Workspace.h"

namespace voxtil {
namespace {

std::optional<RunningApplication> convert(const std::optional<platform::appkit::RunningApplication>& app) {
    if (!app) return std::nullopt;
    return RunningApplication{app->localizedName, app->bundleIdentifier, app->processIdentifier};
}

}  // namespace

DesktopWorkspace::DesktopWorkspace() : workspace_(std::make_unique<platform::appkit::Workspace>()) {}

DesktopWorkspace::~DesktopWorkspace() = default;

std::optional<RunningApplication> DesktopWorkspace::frontmostApplication() const {
    return convert(platform::appkit::Workspace::frontmostApplication());
}

std::int32_t DesktopWorkspace::currentProcessIdentifier() const {
    return static_cast<std::int32_t>(getpid());
}

void DesktopWorkspace::onApplicationActivated(
    std::function<void(std::optional<RunningApplication>)> handler) {
    workspace_->onApplicationActivated(
        [handler = std::move(handler)](std::optional<platform::appkit::RunningApplication> app) {
            if (handler) handler(convert(app));
        });
}

void DesktopWorkspace::onWake(std::function<void()> handler) {
    workspace_->onWake(std::move(handler));
}

}  // namespace voxtil
