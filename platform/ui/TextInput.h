#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/Scene.h"
#include "platform/ui/Text.h"
#include "platform/ui/View.h"

typedef struct _PangoLayout PangoLayout;

namespace platform::ui {

// Where a text input reads and writes its text: the owner's state.
struct TextBinding {
    std::function<std::string()> get;
    std::function<void(std::string)> set;
};

// A text the user types into: a one-line field, masked for secrets, or a multi-line editor. A click
// gives it the focus (kept by the scene under the input's identifier); keys then edit the bound text
// at the caret, and a paste inserts the clipboard's text as it is, line breaks included (what they
// mean in a one-line field is for its owner to judge). It draws no background of its own.
class TextInput : public View {
public:
    enum class Kind { secureField, editor };

    static std::shared_ptr<TextInput> secureField(std::string identifier, TextBinding text,
                                                  std::string placeholder, Font font,
                                                  std::function<void()> onSubmit);
    static std::shared_ptr<TextInput> editor(std::string identifier, TextBinding text, Font font);
    ~TextInput() override;

    Kind kind() const { return kind_; }
    std::string text() const { return binding_.get ? binding_.get() : std::string(); }
    bool isFocused() const;

    bool takesClicks() const override { return environment().enabled; }
    void click() override;
    // Edits the text for one key; answers whether the input used it.
    bool handleKey(const KeyEvent& event, Scene& scene);

protected:
    Size measure(const Proposal& proposal) override;
    void drawContent(cairo_t* cr) const override;

private:
    // What is drawn: the text, or one bullet per character for a secret.
    std::string shown(const std::string& text) const;
    std::size_t shownOffset(const std::string& text, std::size_t offset) const;
    PangoLayout* makeLayout(const std::string& text, double width) const;
    void insert(Scene& scene, const std::string& piece);

    Kind kind_ = Kind::editor;
    TextBinding binding_;
    std::string placeholder_;
    Font font_;
    std::function<void()> onSubmit_;
};

}  // namespace platform::ui
