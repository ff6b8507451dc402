#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace voxtil {

// What a desktop shortcut asks the running application to do: the hold key goes down, comes up,
// or flips between the two (for desktops whose shortcuts fire on press only).
enum class DictationCommand { press, release, toggle };

// The command interface on the session bus: the running application owns the name and answers the
// methods "Press", "Release" and "Toggle" (no arguments, no reply values) at the object path.
namespace dictationbus {
inline constexpr const char* name = "org.voxtil.Dictation";
inline constexpr const char* objectPath = "/org/voxtil/Dictation";
inline constexpr const char* interface = "org.voxtil.Dictation";
}  // namespace dictationbus

std::string_view methodName(DictationCommand command);

// The running application's end: owns the bus name and hands each command to `handler` on the
// thread whose default main context runs (the main loop). Names are owned without replacement, so
// a second instance learns that the first one answers.
class DictationCommandServer {
public:
    using Handler = std::function<void(DictationCommand)>;

    explicit DictationCommandServer(Handler handler);
    ~DictationCommandServer();
    DictationCommandServer(const DictationCommandServer&) = delete;
    DictationCommandServer& operator=(const DictationCommandServer&) = delete;

    // Connects to the bus at `address` (empty: the session bus), exports the object and takes the
    // name; blocks until the bus answered. False with problem() saying why.
    bool start(const std::string& address = {});
    const std::string& problem() const { return problem_; }

    struct State;

private:
    std::shared_ptr<State> state_;
    std::string problem_;
};

// The second process's end: calls the command's method on the running application over the bus at
// `address` (empty: the session bus). Nothing when it answered, else what went wrong, said for the
// user.
std::optional<std::string> sendDictationCommand(DictationCommand command, const std::string& address = {});

}  // namespace voxtil
