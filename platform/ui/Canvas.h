#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/Text.h"
#include "platform/ui/View.h"

namespace platform::ui {

// A view that draws itself with a function; it takes whatever size it is offered.
class Canvas : public View {
public:
    using Painter = std::function<void(cairo_t* cr, const Rect& bounds)>;
    static std::shared_ptr<Canvas> make(Painter painter);

protected:
    Size measure(const Proposal& proposal) override;
    void drawContent(cairo_t* cr) const override;

private:
    Painter painter_;
};

// A small drawn pictogram by name, sized like text of the given font, in the inherited foreground
// colour. Known names: "hare.fill", "waveform"; any other draws a filled circle.
class Symbol : public View {
public:
    static std::shared_ptr<Symbol> make(std::string name, Font font);
    const std::string& name() const { return name_; }

protected:
    Size measure(const Proposal& proposal) override;
    void drawContent(cairo_t* cr) const override;

private:
    std::string name_;
    Font font_;
};

}  // namespace platform::ui
