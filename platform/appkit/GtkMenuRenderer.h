#pragma once

#include <functional>

#include "platform/appkit/MenuModel.h"

typedef struct _GtkWidget GtkWidget;

namespace platform::appkit {

// Replaces the items of a GtkMenu with the given model. Choosing an item calls `activate` with a
// copy of it on the main thread. Check marks show as check items; disabled items are insensitive.
void renderMenu(GtkWidget* menu, const Menu& model, std::function<void(const MenuItem&)> activate);

}  // namespace platform::appkit
