#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testing {

// Checks that code whose tables are built lazily gives the same answers when eight threads are its
// first users as one thread gives afterwards. The check runs in a fresh process (a death test in the
// "threadsafe" style re-runs the test program), so nothing the rest of the program did has built the
// tables yet: `answers` must reach them only through the code under test. Reports a test failure
// when an answer differs or the process does not end normally.
void expectSameAnswersOnEightThreadsAtFirstUse(const std::function<std::vector<std::string>()>& answers);

}  // namespace testing
