/*
 * Replaces fixed Chinese phrases by abbreviations, with one replacement pass over the text for
 * each phrase. The sorted phrase table is built on the first call and reused afterwards.
 */
#include "vori/itn/zh/Whitelist.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "vori/engine/Text.h"

namespace vori::itn::zh::whitelist {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

const std::vector<Pair>& orderedPhrases() {
    static const std::vector<Pair> phrases = [] {
        // The pairs hold views of string literals, which live as long as the program, so the table
        // can be kept.
        std::vector<Pair> table = {
            {"人力资源", "HR"},
            {"自动取款机", "ATM"},
            {"首席执行官", "CEO"},
            {"美国研究生入学考试", "GRE"},
            {"研究生管理专业入学考试", "GMAT"},
            {"全球定位系统", "GPS"},
            {"刷卡机", "POS机"},
            {"数位多功能光碟", "DVD"},
            {"镭射唱片", "CD"},
            {"通用串行总线", "USB"},
            {"统一资源定位符", "URL"},
            {"虚拟专用网络", "VPN"},
            {"网络互联协议", "IP"},
            {"脱氧核糖核酸", "DNA"},
            {"核糖核酸", "RNA"},
            {"平均学分绩点", "GPA"},
            {"发光二极管", "LED"},
            {"可移植文档格式", "PDF"},
            {"社会性网络服务", "SNS"},
            {"博士", "PhD"},
        };
        // Lengths are in bytes: 脱氧核糖核酸 has 18 and 核糖核酸 has 12, so the longer one is replaced
        // first. In the other order it would end as 脱氧RNA.
        std::stable_sort(table.begin(), table.end(),
                         [](const Pair& a, const Pair& b) { return a.first.size() > b.first.size(); });
        return table;
    }();
    return phrases;
}

}  // namespace

std::string process(std::string_view source) {
    // Each phrase is replaced into a new text rather than in place, where every replacement would move
    // the rest of a long text.
    std::string text(source);
    for (const auto& [phrase, abbreviation] : orderedPhrases())
        text = replace_all(text, phrase, abbreviation);
    return text;
}

}  // namespace vori::itn::zh::whitelist
