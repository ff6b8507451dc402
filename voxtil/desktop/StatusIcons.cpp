/*
 * Builds three microphone pictures as SVG text from shared pieces and writes them to a directory.
 * The names used in the menu code are mapped to file names in one place, which both the writer and
 * those who look up an icon go through.
 */
#include "voxtil/desktop/StatusIcons.h"

#include <fstream>

namespace voxtil {
namespace {

// Leaves the svg element open; each picture below has to close it.
constexpr const char* header =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"22\" height=\"22\" viewBox=\"0 0 22 22\">";
// The capsule of the microphone, its stand and foot.
constexpr const char* stand =
    "<path d=\"M5.5 10.5a5.5 5.5 0 0 0 11 0\" fill=\"none\" stroke=\"#dedede\" stroke-width=\"1.6\" "
    "stroke-linecap=\"round\"/><path d=\"M11 16v3.5M8 19.5h6\" stroke=\"#dedede\" stroke-width=\"1.6\" "
    "stroke-linecap=\"round\"/>";

std::string outlined() {
    return std::string(header) +
           "<rect x=\"8\" y=\"2.5\" width=\"6\" height=\"11\" rx=\"3\" fill=\"none\" stroke=\"#dedede\" "
           "stroke-width=\"1.6\"/>" +
           stand + "</svg>\n";
}

// A fill has no stroke around it, so the capsule is grown by half the 1.6 stroke on each side to
// match the outlined one: x 8 - 0.8 = 7.2, width 6 + 1.6 = 7.6.
std::string filled() {
    return std::string(header) +
           "<rect x=\"7.2\" y=\"1.7\" width=\"7.6\" height=\"12.6\" rx=\"3.8\" fill=\"#dedede\"/>" + stand +
           "</svg>\n";
}

std::string struck() {
    return std::string(header) +
           "<rect x=\"8\" y=\"2.5\" width=\"6\" height=\"11\" rx=\"3\" fill=\"none\" stroke=\"#dedede\" "
           "stroke-width=\"1.6\"/>" +
           stand +
           "<path d=\"M3.5 3.5l15 15\" stroke=\"#dedede\" stroke-width=\"1.8\" "
           "stroke-linecap=\"round\"/></svg>\n";
}

}  // namespace

// An unknown name gets the plain microphone.
std::string StatusIcons::fileName(const std::string& iconName) {
    if (iconName == "mic.fill") return "voxtil-mic-fill";
    if (iconName == "mic.slash") return "voxtil-mic-slash";
    return "voxtil-mic";
}

bool StatusIcons::install(const std::filesystem::path& directory) {
    std::error_code error;
    // The error is not read here: if the directory is missing, the file below fails to open and
    // install() returns false.
    std::filesystem::create_directories(directory, error);
    const std::pair<const char*, std::string> icons[] = {
        {"mic", outlined()}, {"mic.fill", filled()}, {"mic.slash", struck()}};
    for (const auto& [name, svg] : icons) {
        std::ofstream out(directory / (fileName(name) + ".svg"), std::ios::trunc);
        out << svg;
        // Flushing brings out write errors while they can still be reported; the destructor would
        // swallow them. Icons written before a failure stay.
        if (!out.flush()) return false;
    }
    return true;
}

}  // namespace voxtil
