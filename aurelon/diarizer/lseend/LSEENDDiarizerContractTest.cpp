// The LS-EEND diarizer keeps the contract of every Diarizer, on the scripted model.

#include <vector>

#include "aurelon/diarizer/lseend/LSEENDDiarizer.h"
#include "aurelon/diarizer/lseend/LSEENDTestAudio.h"
#include "testing/diarizer/DiarizerContract.h"

namespace testing::diarizer {

class LSEENDRig {
public:
    aurelon::Diarizer& diarizer() { return diarizer_; }
    // Less than the 16,096 samples of the first chunk.
    std::vector<float> shorterThanAChunk() { return aurelon::lseend_test::speech(0.9, {{0.5, 0.9, 2}}); }
    std::vector<float> speech() {
        return aurelon::lseend_test::speech(6.0, {{0.6, 2.2, 0}, {2.8, 4.4, 1}, {3.6, 5.2, 3}});
    }
    std::vector<float> enrollmentClip() { return aurelon::lseend_test::speech(2.5, {{0.6, 2.2, 1}}, 5); }

private:
    aurelon::LSEENDDiarizer diarizer_{aurelon::lseend_test::scriptedModel()};
};

INSTANTIATE_TYPED_TEST_SUITE_P(LSEEND, DiarizerContractTest, ::testing::Types<LSEENDRig>);

}  // namespace testing::diarizer
