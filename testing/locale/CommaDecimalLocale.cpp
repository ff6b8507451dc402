/*
 * Switches the global C++ locale through a facet and the C numeric category through setlocale, and
 * puts both back on destruction. The C part tries named locales first and then one compiled by
 * localedef; a candidate counts only if localeconv() then reports a comma. If none does, the C
 * category is restored at once.
 */
#include "testing/locale/CommaDecimalLocale.h"

#include <spawn.h>
#include <sys/wait.h>

#include <clocale>
#include <cstring>
#include <filesystem>

#include "testing/TemporaryDirectory.h"

extern char** environ;

namespace testing {

namespace {

class CommaPunct : public std::numpunct<char> {
protected:
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

bool commaDecimal() {
    const std::lconv* conventions = std::localeconv();
    return conventions != nullptr && std::strcmp(conventions->decimal_point, ",") == 0;
}

// A locale that exists but has no decimal comma stays set after a false result, so the caller has
// to restore the category.
bool trySetNumeric(const char* name) {
    return std::setlocale(LC_NUMERIC, name) != nullptr && commaDecimal();
}

// Runs localedef to compile de_DE (UTF-8) into `folder`; false when that is not possible here.
bool compileGermanLocale(const std::filesystem::path& folder) {
    std::error_code error;
    if (!std::filesystem::exists("/usr/share/i18n/locales/de_DE", error)) return false;
    const std::string output = (folder / "de_DE.UTF-8").string();
    const char* argv[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", output.c_str(), nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, "localedef", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return false;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

CommaDecimalLocale::CommaDecimalLocale()
    : previousGlobal_(std::locale::global(std::locale(std::locale::classic(), new CommaPunct))) {
    // Copied into a string because later setlocale calls may overwrite the returned text. The
    // locale just made global has no name, so the C category still holds the caller's setting
    // here.
    const char* current = std::setlocale(LC_NUMERIC, nullptr);
    previousNumeric_ = current ? current : "C";
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8"}) {
        if (trySetNumeric(name)) {
            cActive_ = true;
            return;
        }
    }
    compiled_ = std::make_unique<TemporaryDirectory>("voxtil-locale");
    if (compileGermanLocale(compiled_->path())) {
        // LOCPATH has to be set before the next setlocale call, which looks the compiled locale up
        // there.
        locpath_ = std::make_unique<ScopedEnvironment>("LOCPATH", compiled_->path().c_str());
        cActive_ = trySetNumeric("de_DE.UTF-8");
    }
    if (!cActive_) std::setlocale(LC_NUMERIC, previousNumeric_.c_str());
}

CommaDecimalLocale::~CommaDecimalLocale() {
    // Restoring a named global locale also resets the C locale, so the numeric category comes last.
    std::locale::global(previousGlobal_);
    std::setlocale(LC_NUMERIC, previousNumeric_.c_str());
}

}  // namespace testing
