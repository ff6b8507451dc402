#pragma once

#include <locale>
#include <memory>
#include <string>

namespace testing {

class TemporaryDirectory;
class ScopedEnvironment;

// Puts the whole process into a locale that writes numbers the German way ("0,5", "1.234") for the
// lifetime of the object, so a test shows that numbers in files never follow the locale:
//   - the global C++ locale gets a numpunct with a decimal comma and '.' grouping by threes (streams
//     made afterwards format with it);
//   - the C locale's numeric category (strtod, printf) becomes a comma-decimal locale: an installed
//     one, or else de_DE compiled with localedef into a temporary folder found through LOCPATH.
// cLocaleActive() says whether the C part took effect (it cannot without installed locales or the
// locale sources). Everything is restored on destruction. Not for tests that run threads which
// read the locale meanwhile.
class CommaDecimalLocale {
public:
    CommaDecimalLocale();
    ~CommaDecimalLocale();
    CommaDecimalLocale(const CommaDecimalLocale&) = delete;
    CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

    bool cLocaleActive() const { return cActive_; }

private:
    std::locale previousGlobal_;
    std::string previousNumeric_;
    bool cActive_ = false;
    std::unique_ptr<TemporaryDirectory> compiled_;
    std::unique_ptr<ScopedEnvironment> locpath_;
};

}  // namespace testing
