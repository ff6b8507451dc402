#include "platform/accessibility/AccessibleText.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testing/desktop/PrivateBus.h"

namespace platform::accessibility {
namespace {

// A session bus that never started the accessibility bus (a bare compositor's session): every
// question answers nothing, and the process lives on. Run in a child of its own, as the
// accessibility connection is made once per process.
TEST(AccessibleTextTest, ASessionWithoutTheAccessibilityBusAnswersNothing) {
    testing::desktop::PrivateBus bus;
    // Forked where it stands, so the child uses this bus rather than starting one of its own.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
            // Nor may the X server name an accessibility bus.
            unsetenv("DISPLAY");
            unsetenv("AT_SPI_BUS_ADDRESS");
            const bool none =
                !Accessibility::activeApplication() && !Accessibility::focusedElement(std::nullopt);
            Accessibility::enableAccessibility();
            std::exit(none ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform::accessibility
