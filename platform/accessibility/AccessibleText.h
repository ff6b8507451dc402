#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::accessibility {

// A range of text in Unicode code points, the unit AT-SPI counts in.
struct CodePointRange {
    long start = 0;
    long end = 0;
    bool operator==(const CodePointRange&) const = default;
};

// The element that holds the keyboard focus, read through AT-SPI 2. Every call is a blocking round
// trip to the application that owns the element, bounded by the messaging time-out; calls never
// throw and answer nothing when the element does not answer. Offsets are code points.
class AccessibleText {
public:
    virtual ~AccessibleText() = default;

    // The element is a password field (its role is password text).
    virtual bool isPasswordText() = 0;
    // The title of the top-level window the element is in, when it has one.
    virtual std::optional<std::string> windowTitle() = 0;
    // Nothing when the element has no text interface.
    virtual std::optional<long> characterCount() = 0;
    virtual std::optional<std::string> text(long start, long end) = 0;
    virtual std::optional<long> caretOffset() = 0;
    // The first selection; nothing when nothing is selected.
    virtual std::optional<CodePointRange> selection() = 0;
    // Selects the range (an empty range places the caret). False when the element refuses.
    virtual bool setSelection(CodePointRange range) = 0;
};

// An application as the accessibility registry knows it.
struct AccessibleApplication {
    int processIdentifier = 0;
    std::string name;  // as the toolkit names it ("gedit", "Firefox")
    bool operator==(const AccessibleApplication&) const = default;
};

class Accessibility {
public:
    // Per-call messaging time-out of every AT-SPI request made from now on.
    static void setTimeout(std::chrono::milliseconds timeout);

    // The focused element of the active window of the application with process `pid` (of any
    // application when absent). Nothing when no focused element can be found, or no accessibility
    // bus is running. Blocking.
    static std::unique_ptr<AccessibleText> focusedElement(std::optional<int> pid);

    // The application with the active window, for sessions whose display server does not say
    // (Wayland). Nothing when no window is active, or no accessibility bus is running. Blocking.
    static std::optional<AccessibleApplication> activeApplication();

    // Asks every toolkit of the session to expose its accessibility tree (the session's
    // accessibility switch, org.a11y.Status IsEnabled). Blocking; errors are ignored.
    static void enableAccessibility();

    // Runs `work` on the one thread that talks AT-SPI and waits for it. libatspi is not thread-safe,
    // so every call into it goes through here.
    static void runOnAccessibilityThread(const std::function<void()>& work);
};

}  // namespace platform::accessibility
