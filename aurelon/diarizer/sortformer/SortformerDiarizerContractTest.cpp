// The streaming diarizer keeps the contract of every Diarizer, on the scripted model.

#include <vector>

#include "aurelon/diarizer/sortformer/SortformerDiarizer.h"
#include "aurelon/diarizer/sortformer/SortformerTestModels.h"
#include "testing/diarizer/DiarizerContract.h"
#include "testing/diarizer/SortformerAudio.h"

namespace testing::diarizer {

class SortformerRig {
public:
    SortformerRig() { diarizer_.initialize(aurelon::sortformer_test::scriptedModels()); }

    aurelon::Diarizer& diarizer() { return diarizer_; }
    // Half a second: no chunk has its right context yet.
    std::vector<float> shorterThanAChunk() { return speakerAudio(0.5, {{0.0, 0.5, 2}}); }
    std::vector<float> speech() { return speakerAudio(6.0, {{0.3, 2.5, 0}, {3.0, 5.5, 1}, {4.0, 5.0, 3}}); }
    std::vector<float> enrollmentClip() { return speakerAudio(2.5, {{0.0, 2.5, 1}}); }

private:
    aurelon::SortformerDiarizer diarizer_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Sortformer, DiarizerContractTest, ::testing::Types<SortformerRig>);

}  // namespace testing::diarizer
