/*
 * Rewrites digits in Mandarin text as Chinese characters by running a fixed list of regular
 * expression steps, each on the output of the one before. The order of the steps carries meaning:
 * specific forms such as dates, times and money must take their digits before the general decimal
 * and whole-number steps do. The transforms build their text from cardinal, decimal and
 * digitString, which are also public entry points. A number that does not fit a signed 64-bit
 * integer is either left as written or read digit by digit, depending on the caller. The step list
 * is the one piece of shared state; it is built on first use and then just read.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinNumberNormalizer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "aurelon/tts/kokoro/g2p/mandarin/MandarinText.h"
#include "platform/foundation/Regex.h"
#include "platform/foundation/Unicode.h"

namespace aurelon::MandarinNumberNormalizer {

namespace unicode = platform::foundation::unicode;
using platform::foundation::Regex;

namespace {

// Indexed by digit value, so an index must be in 0 to 9.
constexpr std::array<std::string_view, 10> digits{"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
// Indexed by the position of a group of four digits, from the lowest: entry k stands for 10000 to
// the power k. The four entries are why cardinal stops composing at 10^16.
constexpr std::array<std::string_view, 4> groupUnits{"", "万", "亿", "兆"};

// A whole number as the rules read one: an optional sign, then ASCII digits only, fitting int64.
std::optional<std::int64_t> parseInteger(std::string_view s) {
    std::size_t at = 0;
    const bool negative = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) at = 1;
    const std::string_view magnitude = s.substr(at);
    // Rejects both an empty text and a sign with nothing after it.
    if (magnitude.empty()) return std::nullopt;
    for (const char c : magnitude) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parsed with its sign so that the smallest value, whose magnitude has no positive twin, fits.
    std::string signedText = negative ? "-" : "";
    // Just a minus is carried over, because std::from_chars does not accept a leading plus.
    signedText += magnitude;
    std::int64_t value = 0;
    const auto [end, error] =
        std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    // The characters are known to be digits by now, so what remains to catch is overflow:
    // 12345678901234567890 gives nullopt here.
    if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
    return value;
}

// Text that parseInteger refuses comes back unchanged, which is how overlong runs and full-width
// digits survive the last step. Leading zeros vanish with the parse: "08" becomes 八.
std::string intToHanzi(std::string_view s) {
    const std::optional<std::int64_t> value = parseInteger(s);
    return value ? cardinal(*value) : std::string(s);
}

// Reads one group of 1 to 9999 without its unit; zero or less gives an empty string. A gap between
// digits is read as a single 零, and trailing zeros are not read. 1010 gives 一千, then 零 for the
// missing hundreds, then 一十.
std::string fourDigitChunk(std::int64_t n, bool isHighest) {
    std::string out;
    if (n <= 0) return out;
    const auto t = static_cast<std::size_t>(n / 1000);
    const auto h = static_cast<std::size_t>(n / 100 % 10);
    const auto d = static_cast<std::size_t>(n / 10 % 10);
    const auto o = static_cast<std::size_t>(n % 10);
    if (n >= 1000) {
        out += digits[t];
        out += "千";
        // With hundreds and tens both zero, one 零 stands for the two: 1001 is 一千零一, and 2000 ends
        // after 千. With tens present, the 零 is added below and the tens branch goes on.
        if (h == 0) {
            if (d == 0) {
                if (o > 0) {
                    out += "零";
                    out += digits[o];
                }
                return out;
            }
            out += "零";
        }
    }
    if (h > 0) {
        out += digits[h];
        out += "百";
        // The same gap rule one place lower: 105 is 一百零五, while 100 stops after 百.
        if (d == 0) {
            if (o > 0) {
                out += "零";
                out += digits[o];
            }
            return out;
        }
    }
    if (d > 0) {
        // The 一 before 十 is dropped just when the whole group is 10 to 19 and opens the number. So
        // 15 is 十五, but 115 has 一十五, and so does the low group of 100015.
        if (n >= 10 && n <= 19 && isHighest) {
            out += "十";
        } else {
            out += digits[d];
            out += "十";
        }
    }
    if (o > 0) out += digits[o];
    return out;
}

// One rewriting rule. The text returned by transform replaces the whole match. The views in needs
// are not copied, so they must point to text that outlives the static list, as string literals do.
struct Step {
    Regex pattern;
    // Texts of which at least one must occur for the pattern to match: a cheap test that spares the
    // regular expression most texts.
    std::vector<std::string_view> needs;
    std::function<std::string(const Regex::Match&)> transform;
};

// Serves two patterns that capture year, month and day in the same groups. The result ends in 日
// whatever the input used, so 号, - and / all lead to the same reading.
std::string dateReading(const Regex::Match& m) {
    return digitString(m.str(1)) + "年" + intToHanzi(m.str(2)) + "月" + intToHanzi(m.str(3)) + "日";
}

// ICU's \d is the class of Unicode decimal digits, \p{Nd}; written as that class, a run of digits is
// matched by a loop that needs no backtracking stack (with \d a megabyte of digits overflows it and
// the search stops). The patterns that need something after a digit run (%, /, .) only start where no
// digit precedes: a start inside a run reaches the same end of the run and fails the same way, so the
// matches are the same, found in linear instead of quadratic time.
Regex compiled(std::string_view pattern) {
    try {
        return Regex(pattern);
    } catch (const std::invalid_argument&) {
        throw std::logic_error("MandarinNumberNormalizer: invalid regex " + std::string(pattern));
    }
}

// Order matters wherever a later pattern matches part of an earlier one. If hours and minutes ran
// before the form with seconds, 08:05:09 would become 八点五分 with :09 left over. If decimals ran
// before percentages, 3.5% would be 三点五% and the percent pattern would find no digits. The list is
// a function-local static, so its patterns are compiled once, on the first call that needs them.
const std::vector<Step>& pipeline() {
    static const std::vector<Step> steps = [] {
        std::vector<Step> s;
        s.push_back({compiled(R"((\p{Nd}{4})年(\p{Nd}{1,2})月(\p{Nd}{1,2})[日号])"), {"年"}, dateReading});
        s.push_back({compiled(R"((\p{Nd}{4})年(\p{Nd}{1,2})月)"), {"年"}, [](const Regex::Match& m) {
                         return digitString(m.str(1)) + "年" + intToHanzi(m.str(2)) + "月";
                     }});
        // Has to run before the fraction step, which would otherwise take 2024/3 out of 2024/3/5
        // and read it as 三分之二千零二十四.
        s.push_back(
            {compiled(R"((\p{Nd}{4})[-/](\p{Nd}{1,2})[-/](\p{Nd}{1,2})\b)"), {"-", "/"}, dateReading});
        s.push_back({compiled(R"((\p{Nd}{4})年)"), {"年"}, [](const Regex::Match& m) {
                         return digitString(m.str(1)) + "年";
                     }});
        s.push_back({compiled(R"((\p{Nd}{1,2}):(\p{Nd}{2}):(\p{Nd}{2}))"), {":"}, [](const Regex::Match& m) {
                         return intToHanzi(m.str(1)) + "点" + intToHanzi(m.str(2)) + "分" +
                                intToHanzi(m.str(3)) + "秒";
                     }});
        s.push_back({compiled(R"((\p{Nd}{1,2}):(\p{Nd}{2}))"), {":"}, [](const Regex::Match& m) {
                         return intToHanzi(m.str(1)) + "点" + intToHanzi(m.str(2)) + "分";
                     }});
        s.push_back({compiled(R"([¥￥](\p{Nd}+(?:\.\p{Nd}+)?))"), {"¥", "￥"}, [](const Regex::Match& m) {
                         return decimal(m.str(1)) + "元";
                     }});
        s.push_back({compiled(R"(\$(\p{Nd}+(?:\.\p{Nd}+)?))"), {"$"}, [](const Regex::Match& m) {
                         return decimal(m.str(1)) + "美元";
                     }});
        s.push_back({compiled(R"(€(\p{Nd}+(?:\.\p{Nd}+)?))"), {"€"}, [](const Regex::Match& m) {
                         return decimal(m.str(1)) + "欧元";
                     }});
        s.push_back({compiled(R"(£(\p{Nd}+(?:\.\p{Nd}+)?))"), {"£"}, [](const Regex::Match& m) {
                         return decimal(m.str(1)) + "英镑";
                     }});
        s.push_back({compiled(R"((?<!\p{Nd})(\p{Nd}+(?:\.\p{Nd}+)?)%)"), {"%"}, [](const Regex::Match& m) {
                         return "百分之" + decimal(m.str(1));
                     }});
        // The groups are swapped because Chinese names the denominator first: 1/2 becomes 二分之一.
        s.push_back({compiled(R"((?<!\p{Nd})(\p{Nd}+)/(\p{Nd}+))"), {"/"}, [](const Regex::Match& m) {
                         return intToHanzi(m.str(2)) + "分之" + intToHanzi(m.str(1));
                     }});
        s.push_back({compiled(R"((?<!\p{Nd})\p{Nd}+\.\p{Nd}+)"), {"."}, [](const Regex::Match& m) {
                         return decimal(m.str(0));
                     }});
        // The empty needs list makes this step run on any text that gets this far. It comes last
        // so that it sees just the digits no other step has claimed.
        s.push_back({compiled(R"(\p{Nd}+)"), {}, [](const Regex::Match& m) { return intToHanzi(m.str(0)); }});
        return s;
    }();
    return steps;
}

// Lets normalize return early when there is nothing to rewrite. ASCII bytes are tested directly,
// and the Unicode digit lookup is left to characters that isPlainlyCanonical does not already rule
// out.
bool containsDigit(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte >= '0' && byte <= '9') return true;
            ++i;
            continue;
        }
        const char32_t c = unicode::nextCodePoint(text, i);
        if (!MandarinText::isPlainlyCanonical(c) && unicode::isDecimalDigit(c)) return true;
    }
    return false;
}

// A false yes costs one fruitless search, but a text missing from needs would silently disable its
// step. When a pattern gains an alternative, such as a second currency sign, needs must gain it
// too.
bool mayMatch(const Step& step, std::string_view text) {
    if (step.needs.empty()) return true;
    for (const std::string_view needed : step.needs) {
        if (text.find(needed) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

std::string normalize(std::string_view text) {
    std::string out(text);
    if (!containsDigit(out)) return out;
    for (const Step& step : pipeline()) {
        // Tested against the current output, not the original text, since earlier steps may have
        // consumed the sign.
        if (!mayMatch(step, out)) continue;
        out = step.pattern.replaceAll(out, step.transform);
    }
    return out;
}

std::string cardinal(std::int64_t n) {
    if (n == 0) return std::string(digits[0]);
    // Negating the smallest value would overflow, so its digits are taken from the decimal text
    // with the minus cut off.
    if (n == std::numeric_limits<std::int64_t>::min()) return "负" + digitString(std::to_string(n).substr(1));
    if (n < 0) return "负" + cardinal(-n);
    std::array<std::int64_t, 5> groups{};
    std::size_t count = 0;
    // Splits from the low end into groups of four digits: 100015 gives 15, then 10. The fifth
    // place exists to detect numbers from 10^16 on, which are read digit by digit below.
    for (std::int64_t rest = n; rest > 0 && count < groups.size(); rest /= 10000)
        groups[count++] = rest % 10000;
    if (count > 4) return digitString(std::to_string(n));
    std::string out;
    for (std::size_t k = count; k-- > 0;) {
        const std::int64_t g = groups[k];
        // An empty group adds neither digits nor unit. In 100000001 the 万 group is zero, and the
        // lowest group then supplies the 零 of 一亿零一.
        if (g == 0) continue;
        // A later group below 1000 has a leading zero that must be heard: 10001 is 一万零一.
        if (!out.empty() && g < 1000) out += "零";
        out += fourDigitChunk(g, out.empty());
        out += groupUnits[k];
    }
    return out;
}

std::string decimal(std::string_view text) {
    const std::size_t point = text.find('.');
    const std::string_view integerPart = text.substr(0, point);
    // The two fallbacks differ on purpose in their result: an integer part that does not parse is
    // read digit by digit here, where intToHanzi alone would leave it as digits.
    std::string out = parseInteger(integerPart) ? intToHanzi(integerPart) : digitString(integerPart);
    if (point == std::string_view::npos) return out;
    std::string_view fraction = text.substr(point + 1);
    while (fraction.size() >= 2 && fraction.back() == '0') fraction.remove_suffix(1);
    // The loop above leaves at least one character, so "00" ends as "0" and is dropped here: 3.00
    // reads 三. Inner zeros stay, as in 3.05.
    if (!fraction.empty() && fraction != "0") out += "点" + digitString(fraction);
    return out;
}

std::string digitString(std::string_view text) {
    std::string out;
    // One input byte yields at most one Chinese character, which takes three bytes in UTF-8.
    out.reserve(text.size() * 3);
    bool ascii = true;
    for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        // Within ASCII every character is one byte (CR LF, one character of two, is dropped either way).
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c >= '0' && c <= '9') {
                out += digits[static_cast<std::size_t>(c - '0')];
            } else if (c == '-') {
                out += "负";
            } else if (c == '.') {
                out += "点";
            }
        }
        return out;
    }
    for (const std::string_view character : MandarinText::characters(text)) {
        if (character == "-") {
            out += "负";
            continue;
        }
        if (character == ".") {
            out += "点";
            continue;
        }
        // A whole-number value belongs to a character of one scalar only.
        std::size_t at = 0;
        const char32_t c = unicode::nextCodePoint(character, at);
        // A character made of several scalars, such as a digit with a combining mark, is dropped.
        if (at != character.size()) continue;
        const std::optional<double> value = unicode::numericValue(c);
        // Numeric value is wider than decimal digit: 五 has the value 5 and is kept, while ½ fails
        // the whole-number test and 十, with the value 10, fails the range.
        if (value && *value >= 0 && *value <= 9 && std::floor(*value) == *value) {
            out += digits[static_cast<std::size_t>(*value)];
        }
    }
    return out;
}

}  // namespace aurelon::MandarinNumberNormalizer
