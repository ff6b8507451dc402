#include "vori/itn/hi/Ordinal.h"

#include <gtest/gtest.h>

namespace vori::itn::hi {
namespace {

TEST(HindiOrdinalTest, RewritesOrdinals) {
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"पच्चीसवां", "२५वां"},
        {"पाँचवीं", "५वीं"},
        {"बीसवें", "२०वें"},
        {"सौवां", "१००वां"},
        {"एक सौ पाँचवीं", "१०५वीं"},
        {"सवा सौवां", "१२५वां"},
        {"कक्षा की एक सौ पाँचवीं वर्षगांठ", "कक्षा की १०५वीं वर्षगांठ"},
        // The look-back दो पाँच is no number, so only the stem is read.
        {"दो पाँचवीं", "दो ५वीं"},
        {"वीं", "वीं"},
        {"पाँचवीं,", "पाँचवीं,"},
        {"कक्षावीं", "कक्षावीं"},
        // Only ten words are looked back at.
        {"सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ सौ पाँचवीं", "सौ १००५वीं"},
        {"पाँचवीं और छठवीं", "५वीं और छठवीं"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ordinal::process(c.text), c.written);
    }
}

}  // namespace
}  // namespace vori::itn::hi
