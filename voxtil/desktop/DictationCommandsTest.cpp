/*
 * Runs the command server and the sender against a private bus and checks both ends of the
 * exchange. The server's handler runs on the test thread's main context, so a send that expects an
 * answer is made from a second thread while the test thread pumps. One test follows commands from
 * sender to handler and then starts a rival server; the other covers a bus without an owner and an
 * address without a bus.
 */
#include "voxtil/desktop/DictationCommands.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "testing/desktop/MainContext.h"
#include "testing/desktop/PrivateBus.h"

namespace voxtil {
namespace {

// Sends from a thread of its own while this thread's main context runs the server, as the
// application's main loop does.
std::optional<std::string> sendPumping(DictationCommand command, const std::string& address) {
    // Copying the captures gives the sending thread its own command and address.
    auto sent = std::async(std::launch::async, [=] { return sendDictationCommand(command, address); });
    // The zero wait only polls the future, so this thread keeps returning to its main context,
    // where the server's handler has to run.
    testing::desktop::pumpUntil(
        [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return sent.get();
}

TEST(DictationCommandsTest, TheRunningInstanceReceivesEachCommandInOrder) {
    testing::desktop::PrivateBus bus;
    std::vector<DictationCommand> received;
    DictationCommandServer server([&](DictationCommand command) { received.push_back(command); });
    ASSERT_TRUE(server.start(bus.address())) << server.problem();

    for (auto command : {DictationCommand::press, DictationCommand::release, DictationCommand::toggle}) {
        EXPECT_EQ(sendPumping(command, bus.address()), std::nullopt) << methodName(command);
    }
    // The sender's reply and the handler's run are separate events, so the count is waited for
    // before the order is compared.
    testing::desktop::pumpUntil([&] { return received.size() >= 3; });
    EXPECT_EQ(received, (std::vector<DictationCommand>{DictationCommand::press, DictationCommand::release,
                                                       DictationCommand::toggle}));

    // A second instance does not take the commands from the first; it says who answers.
    DictationCommandServer second([](DictationCommand) { ADD_FAILURE() << "the second instance answered"; });
    EXPECT_FALSE(second.start(bus.address()));
    EXPECT_EQ(second.problem(), "another Voxtil already answers on org.voxtil.Dictation");
    // Sent while the second server object still exists: its failed start must leave the name with
    // the first, whose handler takes the count from 3 to 4.
    EXPECT_EQ(sendPumping(DictationCommand::toggle, bus.address()), std::nullopt);
    testing::desktop::pumpUntil([&] { return received.size() >= 4; });
    EXPECT_EQ(received.size(), 4u);
}

TEST(DictationCommandsTest, NoInstanceOrNoBusIsSaidNotHung) {
    testing::desktop::PrivateBus bus;
    // No pumping is needed here, since no server depends on this thread's main context.
    EXPECT_EQ(sendDictationCommand(DictationCommand::press, bus.address()),
              "Voxtil is not running (nothing owns org.voxtil.Dictation on the session bus); start it first");

    const std::string nowhere = "unix:path=/nonexistent/voxtil-test-bus";
    const auto problem = sendDictationCommand(DictationCommand::toggle, nowhere);
    ASSERT_TRUE(problem.has_value());
    // rfind with position 0 can match only at the start, which makes this a prefix test; the
    // detail after the prefix is left open.
    EXPECT_EQ(problem->rfind("no session bus: ", 0), 0u) << *problem;
    DictationCommandServer server([](DictationCommand) {});
    EXPECT_FALSE(server.start(nowhere));
    EXPECT_EQ(server.problem().rfind("no session bus: ", 0), 0u) << server.problem();
}

}  // namespace
}  // namespace voxtil
