// Whole dictations as a user makes them: the built application in its menu-bar mode, as a process
// of its own with a fresh home, its speech model downloaded from a local hub, sound from a private
// sound server, the hold key pressed through XTest and the text typed into another program's entry.

#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "platform/events/SyntheticKeyboard.h"
#include "testing/app/ModeProcessTestSupport.h"
#include "testing/audio/SoundServer.h"
#include "testing/audio/WavBuilder.h"
#include "platform/appkit/WaylandPasteboard.h"
#include "platform/events/WaylandSession.h"
#include "testing/desktop/FakePortal.h"
#include "testing/desktop/HeadlessSway.h"
#include "testing/desktop/Subprocess.h"
#include "testing/desktop/TestWindow.h"
#include "testing/desktop/WaylandTestWindow.h"
#include "testing/hub/LocalHub.h"
#include "testing/parakeet/ParakeetHub.h"

namespace voxtil {
namespace {

using testing::audio::SoundServer;
using testing::desktop::pumpUntil;
using testing::desktop::runPumping;

// The application's capture stream is open on the sound server.
bool microphoneOpen() {
    const auto outputs = runPumping({"pactl", "list", "short", "source-outputs"});
    return outputs && !outputs->empty();
}

std::vector<std::string> linesOf(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string contentsOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two seconds of a tone at 48 kHz, as the sound server plays it into the microphone.
void writeTone(const std::filesystem::path& path, double frequency) {
    std::vector<float> samples(48'000 * 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * frequency * double(i) / 48'000.0));
    testing::writeWav16(path, samples, 48'000);
}

struct Run {
    const char* name;
    // The application's locale; empty: the session's.
    const char* locale;
    // The hold key comes from `voxtil --press` and `--release` (a desktop shortcut's commands) in a
    // session that calls itself Wayland, whose Wayland display is gone: the routes that remain are
    // Xwayland's and the commands, and the start says so.
    bool byCommands = false;
    // The session is a wlroots Wayland compositor's (a headless sway the test starts), the notes
    // are a Wayland window, and the text goes through the compositor's clipboard and keys.
    bool sway = false;
    // A Wayland session without a compositor the application can reach, on a session bus whose
    // desktop portal (the test's own) offers the global shortcut, the remote-desktop keyboard and
    // the clipboard: the hold key is the portal's shortcut, and the text goes through the portal.
    bool portal = false;
    // The sway session has no Xwayland (no X display for the application): its own windows are
    // Wayland windows too, and the overlay shown while listening must not take the keyboard focus.
    bool withoutXwayland = false;
};

class DictationProcessDesktopTest : public ::testing::TestWithParam<Run> {};

INSTANTIATE_TEST_SUITE_P(Locales, DictationProcessDesktopTest,
                         ::testing::Values(Run{"session", ""}, Run{"German", "de_DE.UTF-8"},
                                           Run{"WaylandCommands", "", true}, Run{"Sway", "", true, true},
                                           Run{"Portal", "", false, false, true},
                                           Run{"SwayWithoutXwayland", "", true, true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The scripted speech model hears the audio's pitch: a 500 Hz tone says "good day", a 1000 Hz tone
// "hello world" (ids shifted by the second voice). Two dictations of the two tones each land as
// their own text, so the text follows what was played, not merely that something was. The
// application then ends cleanly on SIGTERM, and its start said nothing alarming on standard error.
TEST_P(DictationProcessDesktopTest, EachDictationTypesWhatItsAudioSaid) {
    ASSERT_TRUE(testing::desktop::initGtk());
    std::unique_ptr<testing::desktop::HeadlessSway> sway;
    if (GetParam().sway) {
        sway = std::make_unique<testing::desktop::HeadlessSway>();
        if (!sway->problem().empty()) GTEST_SKIP() << "no headless Wayland compositor: " << sway->problem();
    }
    SoundServer sound(SoundServer::Setup::nullSinkMonitor);
    ASSERT_TRUE(sound.running());

    testing::LocalHub hub;
    testing::TemporaryDirectory staging("parakeet-staging");
    namespace tp = testing::parakeet;
    const std::string marker = "\xE2\x96\x81";
    tp::ModelSetScript script;
    script.tokens = {{21, 2, 1}, {22, 5, 1}};
    script.pieces = {{21, marker + "good"}, {22, marker + "day"}, {121, marker + "hello"}, {122, marker + "world"}};
    tp::ModelSetOptions voices;
    voices.voiceTones = std::array<double, 2>{500, 1000};
    voices.voiceIdShift = 100;
    tp::serveModelSet(hub, staging.path(), tp::ModelVersion::wren3Clean, script, voices);

    // The sound server's variables are set by now, so the application inherits them.
    modetest::ModeProcess app;
    app.set("REGISTRY_URL", hub.baseURL());
    if (*GetParam().locale) {
        // The locale compiled from its sources, as a machine without it installed still has them.
        const auto locales = app.home() / "locales";
        std::filesystem::create_directories(locales);
        ASSERT_TRUE(runPumping({"localedef", "-i", "de_DE", "-f", "UTF-8", (locales / "de_DE.UTF-8").string()}));
        app.set("LOCPATH", locales.string());
        app.set("LANG", GetParam().locale);
        app.set("LC_ALL", GetParam().locale);
    }
    platform::events::SyntheticKeyboard keyboard;
    std::unique_ptr<testing::desktop::FakePortal> portal;
    if (GetParam().portal) {
        // On the test desktop's own session bus (which has the accessibility bus the application
        // reads fields through), where no portal runs.
        const char* sessionBus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        ASSERT_TRUE(sessionBus && *sessionBus);
        portal = std::make_unique<testing::desktop::FakePortal>(
            sessionBus, std::set<std::string>{"org.freedesktop.portal.GlobalShortcuts",
                                              "org.freedesktop.portal.RemoteDesktop",
                                              "org.freedesktop.portal.Clipboard"});
        app.set("XDG_SESSION_TYPE", "wayland");
        app.set("WAYLAND_DISPLAY", "wayland-voxtil-test-none");
    }
    if (GetParam().byCommands) {
        app.set("XDG_SESSION_TYPE", "wayland");
        app.set("WAYLAND_DISPLAY", sway ? sway->display() : "wayland-voxtil-test-none");
    }
    if (GetParam().withoutXwayland) app.unset("DISPLAY");
    // The desktop shortcut's process, with a home of its own and the same session bus.
    modetest::ModeProcess shortcut;
    const auto hold = [&](bool down) {
        if (portal) {
            // The user holds the keys the desktop bound to the shortcut.
            const std::string session = portal->sessionOf("GlobalShortcuts");
            ASSERT_FALSE(session.empty());
            portal->emit("org.freedesktop.portal.GlobalShortcuts", down ? "Activated" : "Deactivated",
                         g_variant_new("(ost@a{sv})", session.c_str(), "dictate", guint64{1},
                                       g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
            return;
        }
        if (!GetParam().byCommands) {
            EXPECT_TRUE(keyboard.postKey(XK_Alt_R, down));
            keyboard.sync();
            return;
        }
        const auto outcome = shortcut.run({down ? "--press" : "--release"});
        EXPECT_EQ(outcome.status, 0) << outcome.err;
    };
    const auto first = app.home() / "first.wav";
    const auto second = app.home() / "second.wav";
    writeTone(first, 500);
    writeTone(second, 1000);

    std::unique_ptr<testing::desktop::TestWindow> window;
    if (!sway && !portal) {
        window = std::make_unique<testing::desktop::TestWindow>("Notes");
        ASSERT_TRUE(window->waitForFocus());
    }
    const pid_t pid = app.start({});

    // Without a status area the application's window stands in for its menu and takes the focus
    // when it appears; the user clicks back into the notes.
    ASSERT_TRUE(pumpUntil([&] { return contentsOf(app.home() / "stderr.txt").find("stands in for the menu") !=
                                       std::string::npos; }))
        << contentsOf(app.home() / "stderr.txt");
    std::unique_ptr<testing::desktop::WaylandTestWindow> notes;
    // What the user had on the clipboard, from another program, to be found there again after each
    // dictation.
    std::shared_ptr<platform::appkit::WaylandPasteboard> clipboard;
    const platform::appkit::PasteboardItem own = {{"text/plain;charset=utf-8", "", 8, "the user's own"}};
    if (sway) {
        notes = std::make_unique<testing::desktop::WaylandTestWindow>(sway->display());
        ASSERT_TRUE(notes->usable());
        clipboard =
            platform::appkit::WaylandPasteboard::create(platform::events::WaylandSession::connect(sway->display()));
        ASSERT_TRUE(clipboard);
    } else if (portal) {
        // The shortcut is bound once the controller watches the key; the clipboard is the
        // session's once the desktop has granted it, which the application says.
        ASSERT_TRUE(pumpUntil([&] {
            const std::string said = contentsOf(app.home() / "stderr.txt");
            return said.find("voxtil: Hold key: the desktop granted it") != std::string::npos &&
                   said.find("voxtil: Paste: the desktop granted it") != std::string::npos;
        })) << contentsOf(app.home() / "stderr.txt");
    } else {
        ASSERT_TRUE(pumpUntil([] {
            const auto found = runPumping({"xdotool", "search", "--onlyvisible", "--name", "^Voxtil$"});
            return found && !found->empty();
        }));
    }
    // Where sway's focus is, for a failure's message.
    const auto windowsInSway = [&]() -> std::string {
        if (!sway) return {};
        return runPumping({"swaymsg", "-s", sway->ipcSocket(), "-t", "get_tree"}).value_or("(no answer from sway)");
    };
    if (GetParam().withoutXwayland) {
        // The window standing in for the menu is a Wayland window too, and sway focuses it when it
        // maps; the user clicks back into the notes after that.
        ASSERT_TRUE(pumpUntil([&] { return windowsInSway().find("\"app_id\": \"voxtil\"") != std::string::npos; }))
            << windowsInSway();
    }
    const auto clipboardText = [&]() -> std::string {
        std::optional<std::vector<platform::appkit::PasteboardItem>> items;
        clipboard->snapshot([&](std::vector<platform::appkit::PasteboardItem> got) { items = std::move(got); });
        pumpUntil([&] { return items.has_value(); }, std::chrono::seconds(5));
        if (!items || items->empty()) return {};
        for (const auto& entry : items->front()) {
            if (entry.type == "text/plain;charset=utf-8") return entry.data;
        }
        return {};
    };

    // The portal's side of a paste: Control+V pressed on the remote-desktop keyboard, after which
    // the focused window reads the clipboard through the portal, as a desktop's window would.
    const auto pastesThroughPortal = [&] {
        std::size_t pastes = 0;
        for (const auto& call : portal->calls()) {
            if (call.rfind("RemoteDesktop.NotifyKeyboardKeysym", 0) == 0 && call.size() > 9 &&
                call.compare(call.size() - 9, 9, ", 118, 1)") == 0) {
                ++pastes;
            }
        }
        return pastes;
    };
    const auto lastSelection = [&] {
        std::string last;
        for (const auto& call : portal->calls()) {
            if (call.rfind("Clipboard.SetSelection", 0) == 0) last = call;
        }
        return last;
    };
    const auto readThroughPortal = [&](std::uint32_t serial) {
        portal->emit("org.freedesktop.portal.Clipboard", "SelectionTransfer",
                     g_variant_new("(osu)", portal->sessionOf("RemoteDesktop").c_str(), "text/plain;charset=utf-8",
                                   serial));
    };
    std::uint32_t serial = 0;

    const auto dictate = [&](const std::filesystem::path& audio, const std::string& expected) {
        std::size_t pastedBefore = 0;
        bool transferAsked = false;
        if (portal) {
            pastedBefore = pastesThroughPortal();
            serial += 2;
            // Another program holds the clipboard.
            portal->selectionData("text/plain;charset=utf-8", "the user's own");
            GVariantBuilder options;
            g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
            const gchar* types[] = {"text/plain;charset=utf-8", nullptr};
            g_variant_builder_add(&options, "{sv}", "mime_types", g_variant_new_strv(types, -1));
            g_variant_builder_add(&options, "{sv}", "session_is_owner", g_variant_new_boolean(FALSE));
            portal->emit("org.freedesktop.portal.Clipboard", "SelectionOwnerChanged",
                         g_variant_new("(o@a{sv})", portal->sessionOf("RemoteDesktop").c_str(),
                                       g_variant_builder_end(&options)));
        } else if (sway) {
            clipboard->writeItems({own});
            pastedBefore = notes->pasted().size();
            // The user clicks into the notes.
            runPumping({"swaymsg", "-s", sway->ipcSocket(), "[app_id=\"voxtil-test-window\"] focus"});
            ASSERT_TRUE(pumpUntil([&] { return notes->focused(); })) << windowsInSway();
        } else {
            window->setText("");
            gtk_window_present(GTK_WINDOW(window->window()));
            ASSERT_TRUE(window->waitForFocus());
        }
        const auto text = [&]() -> std::string {
            if (portal) {
                if (!transferAsked && pastesThroughPortal() > pastedBefore) {
                    readThroughPortal(serial);
                    transferAsked = true;
                }
                const auto written = portal->written();
                const auto found = written.find(serial);
                return found == written.end() ? std::string() : found->second.second;
            }
            if (!sway) return window->text();
            return notes->pasted().size() > pastedBefore ? notes->pasted().back() : std::string();
        };
        // A press before the model is ready does nothing; the first press that opens the microphone
        // is the dictation.
        bool listening = false;
        for (int attempt = 0; attempt < 60 && !listening; ++attempt) {
            hold(true);
            listening = pumpUntil(microphoneOpen, std::chrono::seconds(2));
            if (!listening) {
                hold(false);
                // The released key ends whatever a late start began before the next try. The
                // microphone of such a start stays open for half a minute after it (the default
                // readiness keeps it warm), and the next try would take it for its own while the
                // application, still finishing the short dictation, ignores that press: wait until
                // it has closed.
                pumpUntil([] { return !microphoneOpen(); }, std::chrono::seconds(45));
            }
        }
        ASSERT_TRUE(listening) << contentsOf(app.home() / "stderr.txt");
        ASSERT_TRUE(runPumping({"paplay", std::string("--device=") + SoundServer::sinkName, audio.string()}));
        hold(false);
        EXPECT_TRUE(pumpUntil([&] { return !text().empty(); }, std::chrono::seconds(60)))
            << windowsInSway() << contentsOf(app.home() / "stderr.txt");
        // When the field's context could not be read in time (a loaded machine), the text comes with
        // the trailing space that keeps a following word apart; the words are what counts here.
        std::string typed = text();
        if (typed.size() == expected.size() + 1 && typed.back() == ' ') typed.pop_back();
        EXPECT_EQ(typed, expected);
        // The user's clipboard comes back once the window has read the text.
        if (portal) {
            EXPECT_TRUE(pumpUntil([&] {
                return lastSelection().find("'mime_types': <['text/plain;charset=utf-8']>") != std::string::npos;
            }, std::chrono::seconds(10))) << [&] {
                std::string all;
                for (const auto& call : portal->calls()) all += call + "\n";
                return all;
            }();
            readThroughPortal(serial + 1);
            EXPECT_TRUE(pumpUntil([&] { return portal->written().count(serial + 1) == 1; }));
            EXPECT_EQ(portal->written()[serial + 1].second, "the user's own");
        }
        if (sway) {
            EXPECT_TRUE(pumpUntil([&] { return clipboardText() == "the user's own"; }, std::chrono::seconds(10)));
        }
    };
    // The start says which routes run.
    const std::string said = contentsOf(app.home() / "stderr.txt");
    if (portal) {
        for (const char* line :
             {"voxtil: Hold key: a shortcut of the desktop's (GlobalShortcuts portal; the desktop asks once which key)",
              "voxtil: Paste: the desktop's remote-desktop keyboard (RemoteDesktop portal, every window; the desktop "
              "asks once)",
              "voxtil: Clipboard: the desktop portal's clipboard (on the remote-desktop session)"}) {
            EXPECT_NE(said.find(line), std::string::npos) << said;
        }
    } else if (!GetParam().withoutXwayland) {
        EXPECT_NE(said.find(GetParam().byCommands
                                ? "voxtil: Hold key: XInput2 through Xwayland (only while an X11 window has the focus)"
                                : "voxtil: Hold key: XInput2 (X11 session)"),
                  std::string::npos)
            << said;
    }
    if (sway) {
        EXPECT_NE(said.find("voxtil: Paste: the compositor's virtual keyboard (Wayland, every window)"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("voxtil: Clipboard: the compositor's data-control protocol (Wayland)"), std::string::npos)
            << said;
        EXPECT_EQ(said.find("X11 windows only"), std::string::npos) << said;
    }
    EXPECT_NE(said.find("voxtil: Commands: voxtil --press, --release, --toggle answer"), std::string::npos) << said;
    // Without Xwayland the overlay is the compositor's layer surface, which asks for no keyboard:
    // a window of the toolkit's would be a toplevel sway focuses, and the paste would land in it.
    const char* layerSurface = "voxtil: Overlay: a layer surface of the compositor's (Wayland; it never takes the keyboard)";
    EXPECT_EQ(said.find(layerSurface) != std::string::npos, GetParam().withoutXwayland) << said;
    dictate(first, "Good day");
    if (GetParam().withoutXwayland) {
        EXPECT_NE(contentsOf(app.home() / "stderr.txt").find("voxtil: Overlay: the compositor shows it"),
                  std::string::npos)
            << contentsOf(app.home() / "stderr.txt");
    }
    dictate(second, "Hello world");

    const auto log = app.supportDirectory() / "timings.log";
    EXPECT_TRUE(pumpUntil([&] { return linesOf(log).size() >= 2; }));
    const auto lines = linesOf(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("mic_start_ms="), std::string::npos) << lines.front();

    // SIGTERM ends the application as its Quit item does: status 0, not death by the signal.
    kill(pid, SIGTERM);
    const auto outcome = app.wait(pid);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    if (portal) {
        // The desktop's sessions end with the application.
        const auto closed = portal->closedSessions();
        for (const char* kind : {"GlobalShortcuts", "RemoteDesktop"}) {
            EXPECT_NE(std::find(closed.begin(), closed.end(), portal->sessionOf(kind)), closed.end()) << kind;
        }
        // The next start asks the user nothing: the remote-desktop session is restored by the token
        // the first start kept (never written to the log), and the shortcut the desktop keeps is not
        // bound again.
        ASSERT_EQ(portal->consents(), 1u);
        const auto bindings = [&] {
            const auto calls = portal->calls();
            return std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
                return call.rfind("GlobalShortcuts.BindShortcuts", 0) == 0;
            });
        };
        ASSERT_EQ(bindings(), 1);
        const pid_t again = app.start({});
        ASSERT_TRUE(pumpUntil([&] {
            const std::string said = contentsOf(app.home() / "stderr.txt");
            return said.find("voxtil: Hold key: the desktop granted it") != std::string::npos &&
                   said.find("voxtil: Paste: the desktop granted it") != std::string::npos;
        })) << contentsOf(app.home() / "stderr.txt");
        const auto selected = portal->selected();
        ASSERT_EQ(selected.size(), 2u);
        EXPECT_EQ(selected[0], (std::pair<std::uint32_t, std::string>{2, ""}));
        EXPECT_EQ(selected[1].first, 2u);
        EXPECT_FALSE(selected[1].second.empty());
        EXPECT_EQ(portal->consents(), 1u) << "asked again";
        EXPECT_EQ(bindings(), 1) << "bound again";
        // The restored session and the kept shortcut carry a dictation (which also waits for the
        // model before the application is ended).
        dictate(first, "Good day");
        kill(again, SIGTERM);
        const auto restarted = app.wait(again);
        EXPECT_EQ(restarted.status, 0) << restarted.err;
        EXPECT_EQ(restarted.err.find(selected[1].second), std::string::npos) << "the token is a credential";
    }
    // A start without the optional name-boosting set is quiet.
    EXPECT_EQ(outcome.err.find("[ERROR]"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("[WARN]"), std::string::npos) << outcome.err;
}

// The application ended while it still starts (its model downloading or loading, the desktop's
// sessions being set up, the microphone opening) ends as promptly and cleanly as a settled one:
// status 0 within the limit, and no sanitizer report. Each row ends it at another start-up line.
struct EarlyEnd {
    const char* name;
    // Each of these lines is in the application's standard error before it is sent SIGTERM.
    std::vector<std::string> after;
    // The hub holds the first model file's answer after its headers, so the model is still
    // downloading when the application is ended: the download is stopped, not waited out.
    bool downloadHeld = false;
};

class EndedWhileStartingTest : public ::testing::TestWithParam<EarlyEnd> {};

INSTANTIATE_TEST_SUITE_P(
    Moments, EndedWhileStartingTest,
    ::testing::Values(EarlyEnd{"RoutesSaid", {"voxtil: Commands: voxtil --press"}},
                      EarlyEnd{"WindowShown", {"stands in for the menu"}},
                      EarlyEnd{"HoldKeyGranted", {"voxtil: Hold key: the desktop granted it"}},
                      EarlyEnd{"BothGranted",
                               {"voxtil: Hold key: the desktop granted it", "voxtil: Paste: the desktop granted it"}},
                      EarlyEnd{"ModelDownloading", {"voxtil: Commands: voxtil --press"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(EndedWhileStartingTest, ExitsCleanlyWithinItsLimit) {
    ASSERT_TRUE(testing::desktop::initGtk());
    SoundServer sound(SoundServer::Setup::nullSinkMonitor);
    ASSERT_TRUE(sound.running());
    testing::LocalHub hub;
    testing::TemporaryDirectory staging("parakeet-staging");
    namespace tp = testing::parakeet;
    tp::ModelSetScript script;
    script.tokens = {{21, 2, 1}};
    script.pieces = {{21, "\xE2\x96\x81good"}};
    tp::serveModelSet(hub, staging.path(), tp::ModelVersion::wren3Clean, script);

    modetest::ModeProcess app;
    app.set("REGISTRY_URL", hub.baseURL());
    const char* sessionBus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(sessionBus && *sessionBus);
    testing::desktop::FakePortal portal(sessionBus, {"org.freedesktop.portal.GlobalShortcuts",
                                                     "org.freedesktop.portal.RemoteDesktop",
                                                     "org.freedesktop.portal.Clipboard"});
    app.set("XDG_SESSION_TYPE", "wayland");
    app.set("WAYLAND_DISPLAY", "wayland-voxtil-test-none");
    // A sanitizer report ends the process at once, so a fault at shutdown is never mistaken for a hang.
    app.set("ASAN_OPTIONS", "halt_on_error=1:abort_on_error=0");
    app.set("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1");

    if (GetParam().downloadHeld) hub.injectFault("/resolve/", testing::LocalHub::Fault::stall(0));
    const pid_t pid = app.start({});
    const auto errFile = app.home() / "stderr.txt";
    ASSERT_TRUE(pumpUntil([&] {
        const std::string said = contentsOf(errFile);
        return std::all_of(GetParam().after.begin(), GetParam().after.end(),
                           [&](const std::string& line) { return said.find(line) != std::string::npos; });
    })) << contentsOf(errFile);
    if (GetParam().downloadHeld) {
        ASSERT_TRUE(pumpUntil([&] { return !hub.requests("/resolve/").empty(); })) << contentsOf(errFile);
        hub.waitForStalls(1);
    }
    ASSERT_EQ(kill(pid, SIGTERM), 0);

    int wstatus = 0;
    bool reaped = false;
    const bool ended = pumpUntil([&] { return reaped = reaped || waitpid(pid, &wstatus, WNOHANG) == pid; },
                                 std::chrono::seconds(60));
    if (!ended) {
        // The hung application is killed (it runs under `timeout`, whose child it is), so a hang
        // fails this test at once instead of after the five-minute limit.
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        for (pid_t child = 0; children >> child;) kill(child, SIGKILL);
        app.wait(pid);
    }
    const std::string err = contentsOf(errFile);
    ASSERT_TRUE(ended) << "still running a minute after SIGTERM\n" << err;
    EXPECT_TRUE(WIFEXITED(wstatus)) << err;
    EXPECT_EQ(WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, 0) << err;
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "ThreadSanitizer"})
        EXPECT_EQ(err.find(report), std::string::npos) << err;
    // Every background job ended within the wait, the download too: the process was not cut short.
    EXPECT_EQ(err.find("ending while background work"), std::string::npos) << err;
}

}  // namespace
}  // namespace voxtil
