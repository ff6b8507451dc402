#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/View.h"

typedef struct _PangoLayout PangoLayout;
typedef struct _PangoContext PangoContext;

namespace platform::ui {

enum class FontWeight { regular = 400, medium = 500, semibold = 600, bold = 700, heavy = 800, black = 900 };
// The rounded design is the windows' voice; the standard one is kept for symbols and code.
enum class FontDesign { rounded, standard };

struct Font {
    double size = 13;
    FontWeight weight = FontWeight::regular;
    FontDesign design = FontDesign::rounded;
    // Digits of equal width, so figures that change do not jiggle.
    bool monospacedDigits = false;

    static Font rounded(double size, FontWeight weight) { return {size, weight, FontDesign::rounded, false}; }
    static Font standard(double size, FontWeight weight) {
        return {size, weight, FontDesign::standard, false};
    }
    Font monospacedDigit() const {
        Font f = *this;
        f.monospacedDigits = true;
        return f;
    }
    bool operator==(const Font&) const = default;
};

// One piece of a text with its own colour; without one it takes the text's colour.
struct TextRun {
    std::string text;
    std::optional<Color> color;
};

// The font family the views ask for: a clean sans with every weight, then whatever the system has.
const char* fontFamilies();
// The one text context every text is shaped in. Metrics are not hinted, so a layout is the same
// at every scale the scene is drawn at.
PangoContext* textContext();

// A run of styled text. It wraps onto as many lines as its width needs unless limited to one line,
// where it is cut off at its end with an ellipsis.
class Text : public View {
public:
    static std::shared_ptr<Text> make(std::string text, Font font);
    static std::shared_ptr<Text> make(std::vector<TextRun> runs, Font font);
    ~Text() override;

    std::shared_ptr<Text> color(Color c);
    std::shared_ptr<Text> lineLimit(std::optional<int> lines);

    // The whole text, all runs joined.
    std::string string() const;
    const Font& font() const { return font_; }
    // The colour the text is drawn in: its own, or the inherited foreground.
    Color resolvedColor() const { return color_.value_or(environment().foreground); }
    const std::vector<TextRun>& runs() const { return runs_; }
    // Whether the placed text had to be cut off (one line too narrow for it).
    bool isTruncated() const;
    int placedLineCount() const;

    std::optional<double> placedBaseline(bool last) const override;

protected:
    Size measure(const Proposal& proposal) override;
    void layout(const Rect& frame) override;
    void drawContent(cairo_t* cr) const override;

private:
    PangoLayout* makeLayout(std::optional<double> width) const;
    Size ideal();

    std::vector<TextRun> runs_;
    Font font_;
    std::optional<Color> color_;
    std::optional<int> lineLimit_;
    std::optional<Size> ideal_;
    PangoLayout* placed_ = nullptr;
    double placedFor_ = -1;
};

// Shapes `text` in `font` without wrapping and answers its size; for views that draw text themselves.
Size measureText(const std::string& text, const Font& font);

}  // namespace platform::ui
