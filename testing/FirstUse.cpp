/*
 * Runs `answers` in a child process on eight threads released together, then once more alone, and
 * turns any difference into the child's exit code, which the parent checks.
 */
#include "testing/FirstUse.h"

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

namespace testing {

void expectSameAnswersOnEightThreadsAtFirstUse(const std::function<std::vector<std::string>()>& answers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            constexpr int kThreads = 8;
            std::vector<std::vector<std::string>> results(kThreads);
            std::latch start(kThreads);
            std::vector<std::thread> threads;
            for (auto& result : results) {
                // `results` has its full size before the first thread starts, so these references
                // stay valid and each thread writes only its own element.
                threads.emplace_back([&start, &result, &answers] {
                    start.arrive_and_wait();
                    result = answers();
                });
            }
            for (auto& thread : threads) thread.join();
            const std::vector<std::string> single = answers();
            int differing = 0;
            for (const auto& result : results) {
                if (result == single) continue;
                ++differing;
                // Prints only positions both lists have. Lists of different length still count as
                // differing, and an empty `single` fails the check too.
                for (std::size_t i = 0; i < result.size() && i < single.size(); ++i)
                    if (result[i] != single[i])
                        std::fprintf(stderr, "answer %zu: \"%s\" on a thread, \"%s\" alone\n", i,
                                     result[i].c_str(), single[i].c_str());
            }
            std::_Exit(differing == 0 && !single.empty() ? 0 : 3);
        },
        ExitedWithCode(0), "");
}

}  // namespace testing
