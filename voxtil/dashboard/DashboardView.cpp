/*
 * Builds the dashboard's view tree afresh on each body() call, from the model, the services and
 * three pieces of view state: showAll, open and copied. body() puts the header over one of two
 * pages; the activity page sets two figure cards beside the session's list of dictations. Click
 * handlers only change the model's page or the view's own state, or call a service, and the next
 * body() call shows the result. Handlers that capture this need the view to outlive the tree it
 * built. The ids given to views are how the tests find and click them.
 */
#include "voxtil/dashboard/DashboardView.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/foundation/DecimalText.h"
#include "platform/ui/Button.h"
#include "platform/ui/Canvas.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/Stack.h"
#include "voxtil/dashboard/Chip.h"
#include "voxtil/dashboard/SettingsPage.h"
#include "voxtil/dashboard/WaitBars.h"

namespace voxtil {

using namespace platform::ui;

namespace {

std::string integer(std::int64_t v) {
    return std::to_string(v);
}

}  // namespace

// The model is held by reference and must outlive the view. row() calls copyText without checking
// it, so the services go through withFallbacks() first; quit may still be empty afterwards, and
// header() tests it before use.
DashboardView::DashboardView(DashboardModel& model, DashboardServices services)
    : model_(model), services_(services.withFallbacks()) {}

// Defined here because the header only forward-declares SettingsPage, and the unique_ptr to it
// needs the complete type to destroy it.
DashboardView::~DashboardView() = default;

// The hour test uses the unrounded value and comes first: 90 gives "1.5 hours", while 59.6 stays
// below it and reads "60 minutes". Below an hour the value is rounded before the singular is
// chosen, so 0.5 and 1.4 both read "1 minute", and 0 reads "0 minutes".
std::string DashboardView::minutes(double x) {
    if (x >= 60) return platform::foundation::fixedDecimal(x / 60, 1) + " hours";
    const double n = std::round(x);  // halves away from zero
    if (n == 1) return "1 minute";
    return platform::foundation::fixedDecimal(n, 0) + " minutes";
}

std::string DashboardView::paceDetail(const DashboardStats::Period& p) {
    std::string cleanup;
    // Joins sentences with one space and no leading space, so either clean-up sentence can stand
    // alone.
    auto add = [&](const std::string& sentence) {
        if (!cleanup.empty()) cleanup += " ";
        cleanup += sentence;
    };
    if (p.localApplied >= 1) add(integer(p.localApplied) + " tidied on this computer.");
    // Attempts are the applied and the missed together: 5 applied and 2 missed read "Cloud applied
    // to 5 of 7." With no attempts the sentence is dropped rather than showing "0 of 0".
    const std::int64_t cloud = p.polishApplied + p.polishMissed;
    if (cloud >= 1) add("Cloud applied to " + integer(p.polishApplied) + " of " + integer(cloud) + ".");
    if (cleanup.empty()) cleanup = "Clean-up not used yet.";
    return integer(p.dictations) + " dictations. " + cleanup;
}

// The share is a fraction and is empty when there is nothing to take a share of. It is rounded to
// a whole percent, so 7 waits of 8 (0.875) read 88%, and 1 of 250 (0.004) reads 0%.
std::string DashboardView::speedTag(const DashboardStats::Period& p) {
    const auto share = p.shareUnder300();
    if (!share) return "no dictations yet";
    return integer(static_cast<std::int64_t>(std::round(*share * 100))) + "% under 300 ms";
}

std::string DashboardView::shortTime(std::chrono::system_clock::time_point time) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, icu::Locale::getDefault()));
    // No formatter for the locale means an empty string, and the row then shows a blank time tag
    // instead of failing.
    if (!format) return {};
    // ICU takes a date as a double counting milliseconds since the epoch, hence the two casts.
    const double ms = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
    icu::UnicodeString text;
    format->format(ms, text, status);
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The one place where showAll chooses the figures. The summary and both cards read through it, so
// they cannot show different periods. The reference points into the model's stats, so use it only
// while building and do not keep it in a handler.
const DashboardStats::Period& DashboardView::period() const {
    return showAll ? model_.stats().all : model_.stats().today;
}

// Shorthand for the page, quit and copy chips. The period chips build Chip themselves because they
// pass true for its third value.
ViewPtr DashboardView::chip(const std::string& title, bool active, const Theme& theme,
                            std::function<void()> action) {
    return Chip{title, active, false, theme, std::move(action)}.body();
}

ViewPtr DashboardView::body(Appearance appearance) {
    const Theme theme(appearance);
    ViewPtr content;
    if (model_.page() == DashboardModel::Page::settings) {
        // Made on the first build that shows the settings page and kept over later builds, so a
        // redraw does not lose what the page holds. Its callback reads onStateChange when it
        // fires, so the host may set that after the page exists.
        if (!settings_) {
            settings_ = std::make_unique<SettingsPage>(model_, services_, [this] {
                if (onStateChange) onStateChange();
            });
        }
        content = settings_->body(theme);
    } else {
        // Leaving the settings page ends its own state; the next showing starts afresh.
        settings_.reset();
        content = activity(theme);
    }
    return VStack({header(theme), content}, HorizontalAlignment::leading, 24)
        ->padding(EdgeInsets{48, 28, 24, 28})
        ->frame(FlexFrame{.minWidth = 780, .maxWidth = infinity, .minHeight = 580, .maxHeight = infinity})
        ->foreground(theme.ink)
        ->background(Shape::rectangle(), theme.page)
        ->id("dashboard");
}

// Lays out the title with the page chips, then a second line that depends on the page: the summary
// and period chips for activity, the status for settings.
ViewPtr DashboardView::header(const Theme& theme) {
    // Settings is treated as "not activity", so exactly one of the two page chips is active. A
    // third page would need its own case here and in body().
    const bool onActivity = model_.page() == DashboardModel::Page::activity;
    auto title = Text::make(onActivity ? "Your voice" : "Settings", Font::rounded(36, FontWeight::black))
                     ->lineLimit(1);
    std::vector<ViewPtr> chips = {
        chip("Activity", onActivity, theme, [this] { model_.setPage(DashboardModel::Page::activity); })
            ->id("chip.Activity"),
        chip("Settings", !onActivity, theme, [this] { model_.setPage(DashboardModel::Page::settings); })
            ->id("chip.Settings")};
    // Standing in for the status menu, the window also offers the menu's way out.
    if (services_.quit) chips.push_back(chip("Quit Voxtil", false, theme, services_.quit)->id("chip.Quit"));
    auto pages = HStack(std::move(chips), VerticalAlignment::center, 8);
    auto first = HStack({title->id("title"), Spacer::make(), pages}, VerticalAlignment::center);

    ViewPtr second;
    const Font font = Font::rounded(19, FontWeight::medium);
    if (onActivity) {
        const auto& p = period();
        // One text made of coloured runs, so it stays a single line and reads as one sentence:
        // figures in full ink, the words between them in the secondary colour.
        auto summary =
            Text::make(std::vector<TextRun>{{integer(p.words) + " words", theme.ink},
                                            {showAll ? " so far, " : " today, ", theme.secondary()},
                                            {minutes(p.minutesSaved()), theme.ink},
                                            {" saved against typing.", theme.secondary()}},
                       font)
                ->lineLimit(1)
                ->id("summary");
        // These handlers change only showAll, which the model knows nothing of, so no model
        // observer runs for them.
        auto periods = HStack(
            {Chip{"Today", !showAll, true, theme, [this] { showAll = false; }}.body()->id("chip.Today"),
             Chip{"All time", showAll, true, theme, [this] { showAll = true; }}.body()->id("chip.All time")},
            VerticalAlignment::center, 6);
        second = HStack({summary, Spacer::make(), periods}, VerticalAlignment::center);
    } else {
        auto status = Text::make(model_.status(), font)->color(theme.secondary())->lineLimit(1)->id("status");
        second = HStack({status, Spacer::make()}, VerticalAlignment::center);
    }
    // The minimum height also holds on the settings page, where no period chips stand in the line.
    std::vector<ViewPtr> rows = {first, second->frame(FlexFrame{.minHeight = 30})};
    // The menu's status line, which the settings page shows anyway.
    if (services_.quit && onActivity) {
        rows.push_back(Text::make(model_.status(), Font::rounded(15, FontWeight::medium))
                           ->color(theme.secondary())
                           ->lineLimit(1)
                           ->id("status"));
    }
    return VStack(std::move(rows), HorizontalAlignment::leading, 6)->id("header");
}

// The figures column is fixed at 300 wide with its height left open; the session takes the
// remaining width.
ViewPtr DashboardView::activity(const Theme& theme) {
    auto figures = VStack({speedCard(theme), voiceCard(theme)}, HorizontalAlignment::center, 14)
                       ->frame(300, std::nullopt);
    return HStack({figures, session(theme)}, VerticalAlignment::top, 18);
}

// The frame shared by both cards: words and symbol at the top, middle below them, then tag and
// figure at the foot. ink colours the text and, thinned, the tag's capsule; well is the circle
// behind the symbol and glyph the symbol itself. An empty number shows "none yet" and leaves out
// the unit, so no "ms" stands without a figure.
ViewPtr DashboardView::card(const std::string& title, const std::string& detail, const std::string& symbol,
                            const std::string& tagText, const std::optional<std::string>& number,
                            const std::string& unit, Color fill, Color ink, Color well, Color glyph,
                            ViewPtr middle) {
    auto words = VStack({Text::make(title, Font::rounded(19, FontWeight::bold))->id("card.title"),
                         Text::make(detail, Font::rounded(12, FontWeight::medium))
                             ->color(ink.opacity(0.7))
                             ->id("card.detail")},
                        HorizontalAlignment::leading, 4);
    auto symbolView = Symbol::make(symbol, Font::standard(14, FontWeight::bold))
                          ->foreground(glyph)
                          ->frame(36, 36)
                          ->background(Shape::circle(), well)
                          ->accessibilityTraits(traitHidden);
    auto top = HStack({words, Spacer::make(0), symbolView}, VerticalAlignment::top, 12);

    std::vector<ViewPtr> bottom;
    bottom.push_back(Text::make(tagText, Font::rounded(11, FontWeight::semibold))
                         ->lineLimit(1)
                         ->id("card.tag")
                         ->padding(EdgeInsets::symmetric(10, 5))
                         ->background(Shape::capsule(), ink.opacity(0.12)));
    bottom.push_back(Spacer::make(8));
    if (number) {
        bottom.push_back(
            Text::make(*number, Font::rounded(44, FontWeight::heavy))->lineLimit(1)->id("card.number"));
        if (!unit.empty())
            bottom.push_back(Text::make(unit, Font::rounded(17, FontWeight::bold))->id("card.unit"));
    } else {
        // Carries the same id as a real figure, so a lookup of "card.number" finds whichever is
        // shown.
        bottom.push_back(Text::make("none yet", Font::rounded(20, FontWeight::bold))
                             ->lineLimit(1)
                             ->id("card.number")
                             ->opacity(0.55));
    }
    auto foot = HStack(bottom, VerticalAlignment::lastTextBaseline, 4);

    return VStack({top, middle, Spacer::make(14), foot}, HorizontalAlignment::leading, 0)
        ->padding(20)
        ->frame(FlexFrame{.maxWidth = infinity, .maxHeight = infinity, .alignment = Alignment::topLeading()})
        ->foreground(ink)
        ->background(Shape::roundedRectangle(28), fill);
}

// Ignores the theme: its colours come from Theme's static marigold pair, so the card looks the
// same in light and dark.
ViewPtr DashboardView::speedCard(const Theme&) {
    const auto& p = period();
    const auto median = p.medianMs();
    // 1200 is the chart's ceiling in milliseconds: a wait of 600 fills half the 58 of height, and
    // longer waits than 1200 stop at the top.
    auto chart = WaitBars{p.waits, Theme::onMarigold(), 1200}
                     .body()
                     ->id("waitbars")
                     ->frame(std::nullopt, 58)
                     ->padding(EdgeInsets{16, 0, 0, 0});
    return card("Speed", "From letting go of the key to text on the page.", "hare.fill", speedTag(p),
                median ? std::optional<std::string>(integer(*median)) : std::nullopt, "ms", Theme::marigold(),
                Theme::onMarigold(), Theme::onMarigold(), Theme::marigold(), chart)
        ->id("card.speed");
}

// The unit stays empty because the tag already says "words a minute". This card has no chart, so
// an empty view fills the middle.
ViewPtr DashboardView::voiceCard(const Theme& theme) {
    const auto& p = period();
    const auto pace = p.speakingPace();
    return card("Pace", paceDetail(p), "waveform", "words a minute",
                pace ? std::optional<std::string>(integer(*pace)) : std::nullopt, "", theme.card, theme.ink,
                theme.page, theme.ink, EmptyView::make())
        ->id("card.pace");
}

ViewPtr DashboardView::session(const Theme& theme) {
    auto heading = HStack({Text::make("This session", Font::rounded(19, FontWeight::bold)), Spacer::make(),
                           Text::make("Text is gone when you quit", Font::rounded(12, FontWeight::medium))
                               ->color(theme.secondary())},
                          VerticalAlignment::firstTextBaseline);
    ViewPtr content;
    if (model_.history().empty()) {
        // Read on each build, so the hint names the current hold key once the view is drawn again
        // after a change.
        const std::string key(displayName(model_.settings().holdKey()));
        StrokeStyle dashed;
        dashed.lineWidth = 1;
        dashed.dash = {5, 5};
        content = VStack({Text::make("Nothing said yet", Font::rounded(22, FontWeight::bold)),
                          Text::make("Hold " + key + " and speak. Each dictation shows up here.",
                                     Font::rounded(14, FontWeight::medium))
                              ->color(theme.secondary())
                              ->id("session.hint")},
                         HorizontalAlignment::leading, 6)
                      ->padding(22)
                      ->frame(FlexFrame{
                          .maxWidth = infinity, .maxHeight = infinity, .alignment = Alignment::topLeading()})
                      ->background(ShapeView::strokeBorder(Shape::roundedRectangle(28),
                                                           theme.ink.opacity(0.22), dashed))
                      ->id("session.empty");
    } else {
        std::vector<ViewPtr> rows;
        // Rows keep the order of the model's history; nothing is sorted here.
        for (const auto& entry : model_.history()) rows.push_back(row(entry, theme));
        content =
            ScrollView::make(VStack(rows, HorizontalAlignment::center, 10), "history")->id("session.list");
    }
    return VStack({heading, content}, HorizontalAlignment::leading, 12)
        ->frame(FlexFrame{.maxWidth = infinity, .maxHeight = infinity, .alignment = Alignment::topLeading()})
        ->id("session");
}

// A closed row shows one line of text, the wait, the time and the app. The open row shows its full
// text and adds the word count, the polish note and a copy chip.
ViewPtr DashboardView::row(const DashboardModel::HistoryEntry& entry, const Theme& theme) {
    // Matched by id and not by position, so the open row stays open when entries are added above
    // it. An id no longer in the history simply matches no row.
    const bool expanded = open && *open == entry.id;
    char wait[48];
    // Cuts the fraction off instead of rounding. The longest 64-bit number with " ms" needs 24
    // characters with its terminator, well within the buffer.
    std::snprintf(wait, sizeof wait, "%lld ms", static_cast<long long>(std::trunc(entry.totalMs)));
    auto text = Text::make(entry.text, Font::rounded(14, FontWeight::medium))
                    ->lineLimit(expanded ? std::nullopt : std::optional<int>(1))
                    ->id("row.text")
                    ->frame(FlexFrame{.maxWidth = infinity, .alignment = Alignment::leading()});
    // The colour goes by the exact wait, not the printed one: 300.4 prints as "300 ms" but is
    // already drawn as slow.
    auto waitView = Text::make(wait, Font::rounded(13, FontWeight::heavy).monospacedDigit())
                        ->color(entry.totalMs <= 300 ? theme.ink : theme.slow)
                        ->lineLimit(1)
                        ->id("row.wait");
    auto first = HStack({text, waitView}, VerticalAlignment::firstTextBaseline, 14);

    std::vector<ViewPtr> tags{tag(shortTime(entry.date), theme), tag(entry.app, theme)};
    if (expanded) {
        tags.push_back(tag(integer(static_cast<std::int64_t>(entry.words)) + " words", theme));
        tags.push_back(tag(entry.polish, theme));
    }
    tags.push_back(Spacer::make(0));
    if (expanded) {
        // The handler keeps its own copies because entry refers into the model's history, which
        // may be replaced before the click comes.
        const std::string id = entry.id;
        const std::string copy = entry.text;
        // Only one id is remembered as copied, so copying another row turns this label back to
        // "Copy". Closing the row does not clear it.
        tags.push_back(chip(copied && *copied == id ? "Copied" : "Copy", true, theme, [this, id, copy] {
                           services_.copyText(copy);
                           copied = id;
                       })->id("copy." + id));
    }
    auto second = HStack(tags, VerticalAlignment::center, 6);
    auto face = VStack({first, second}, HorizontalAlignment::leading, 12)
                    ->padding(16)
                    ->background(Shape::roundedRectangle(22), theme.card);
    const std::string id = entry.id;
    // The whole face is the button. A click on the open row closes it; a click on another replaces
    // the id in open, so at most one row is expanded. The copy chip sits inside the face but takes
    // its own clicks.
    return Button::make(
               face,
               [this, id] { open = open && *open == id ? std::nullopt : std::optional<std::string>(id); },
               Shape::roundedRectangle(22))
        ->id("row." + id);
}

ViewPtr DashboardView::tag(const std::string& text, const Theme& theme) {
    return Text::make(text, Font::rounded(11, FontWeight::semibold))
        ->color(theme.secondary())
        ->lineLimit(1)
        ->id("tag")
        ->padding(EdgeInsets::symmetric(10, 4))
        ->background(Shape::capsule(), theme.ink.opacity(0.09));
}

}  // namespace voxtil
