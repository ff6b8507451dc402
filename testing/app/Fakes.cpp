#include "testing/app/FakeAudioCapture.h"
#include "testing/app/FakeCleanup.h"
#include "testing/app/FakeDesktop.h"
#include "testing/app/FakeSpeechBackend.h"
#include "testing/app/ManualWorkQueue.h"

// The fakes' destructors are their key functions: their virtual functions and type information are
// compiled here once instead of in every test file that makes one.

namespace testing::app {

FakeAudioCapture::~FakeAudioCapture() = default;
FakePolishClient::~FakePolishClient() = default;
FakeLocalCleaner::~FakeLocalCleaner() = default;
FakeCleanupModelStore::~FakeCleanupModelStore() = default;
FakeTextPolisher::~FakeTextPolisher() = default;
FakeHotkeyTap::~FakeHotkeyTap() = default;
FakeFocusedElements::~FakeFocusedElements() = default;
FakeFocusedElements::Element::~Element() = default;
FakeTextInserter::~FakeTextInserter() = default;
FakeOverlayPanel::~FakeOverlayPanel() = default;
FakeContextReader::~FakeContextReader() = default;
FakeAccessibilityEnabler::~FakeAccessibilityEnabler() = default;
FakeWorkspace::~FakeWorkspace() = default;
FakePermissions::~FakePermissions() = default;
FakeSpeechBackend::~FakeSpeechBackend() = default;
FakeSpeechBackend::Models::~Models() = default;
FakeSpeechBackend::State::~State() = default;
FakeSpeechBackend::FakeRecognizer::~FakeRecognizer() = default;
FakeSpeechBackend::Session::~Session() = default;
ManualWorkQueue::~ManualWorkQueue() = default;

}  // namespace testing::app
