#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/Scene.h"

typedef struct _GtkWidget GtkWidget;

namespace platform::ui {

// A desktop window (GTK) that shows a scene: it draws the scene, feeds it clicks, scrolls and keys,
// gives it the clipboard, and follows the desktop's light or dark appearance. Created hidden; closing
// it only hides it. Main thread only, with GTK initialised (initialize()).
class Window {
public:
    Window(std::string title, Size contentSize, Scene::Body body);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Initialises GTK once; false when there is no display to show windows on.
    static bool initialize();
    // The desktop's appearance: the GTK_THEME variable, the desktop's colour-scheme preference and
    // the GTK theme, in that order; light when none of them says dark.
    static Appearance systemAppearance();

    Scene& scene() { return scene_; }
    // Shows the window and brings it to the front; the first time it is centred on the screen.
    void present();
    void hide();
    bool isVisible() const;
    // The view tree is out of date: rebuild it and draw again.
    void setNeedsRebuild();

    GtkWidget* widget() const { return window_; }
    // Where the content's top-left corner is on the screen, in pixels (tests click through it).
    Point contentOriginOnScreen() const;

private:
    struct Signals;

    Scene scene_;
    GtkWidget* window_ = nullptr;
    GtkWidget* area_ = nullptr;
    bool placed_ = false;
};

}  // namespace platform::ui
