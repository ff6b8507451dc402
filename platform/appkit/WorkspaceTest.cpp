#include "platform/appkit/Workspace.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "testing/TemporaryDirectory.h"
#include "testing/desktop/GlibComplaints.h"
#include "testing/desktop/MainContext.h"
#include "testing/desktop/PrivateBus.h"

namespace platform::appkit {
namespace {

using testing::desktop::pumpUntil;

// Sends PrepareForSleep as the bus's logind, with these arguments (null: none).
void prepareForSleep(GDBusConnection* login, GVariant* arguments) {
    g_dbus_connection_emit_signal(login, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", arguments, nullptr);
}

// Sleep signals whose arguments are not logind's one boolean are passed over without a GLib
// complaint (GLib is not asked to read them as one), and logind's own wake still wakes. The system
// bus here is one of the test's own.
TEST(WorkspaceTest, ASleepSignalOfAnotherShapeIsIgnored) {
    testing::desktop::PrivateBus bus;
    testing::ScopedEnvironment system("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
    GDBusConnection* login = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(login);
    GVariant* owned = g_dbus_connection_call_sync(
        login, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr);
    ASSERT_TRUE(owned);
    g_variant_unref(owned);

    testing::desktop::GlibComplaints complaints;
    int woke = 0;
    {
        Workspace workspace;
        workspace.onWake([&] { ++woke; });
        // The process's system bus connection, now on the test's bus: GLib ends a process whose
        // system bus closes, and this bus closes with the test, so it is let go of first.
        GDBusConnection* system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
        ASSERT_TRUE(system);
        g_dbus_connection_set_exit_on_close(system, FALSE);
        g_object_unref(system);
        // Until the subscriber has learnt who owns logind's name, signals may be passed over. Every
        // round ends with a wake and signals arrive in order, so every round after the first one
        // whose wake is seen is read whole.
        const auto round = [&] {
            prepareForSleep(login, g_variant_new("(s)", "false"));
            prepareForSleep(login, g_variant_new("(bb)", FALSE, FALSE));
            prepareForSleep(login, g_variant_new("(i)", 0));
            prepareForSleep(login, nullptr);
            prepareForSleep(login, g_variant_new("(b)", TRUE));
            prepareForSleep(login, g_variant_new("(b)", FALSE));
            g_dbus_connection_flush_sync(login, nullptr, nullptr);
        };
        ASSERT_TRUE(pumpUntil([&] {
            if (woke == 0) round();
            return woke > 0;
        }));
        const int rounds = woke;
        round();
        ASSERT_TRUE(pumpUntil([&] { return woke > rounds; }));
    }
    if (GDBusConnection* system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr)) {
        g_dbus_connection_close_sync(system, nullptr, nullptr);
        g_object_unref(system);
    }
    g_object_unref(login);
    EXPECT_TRUE(complaints.messages().empty()) << complaints.messages().front();
}

}  // namespace
}  // namespace platform::appkit
