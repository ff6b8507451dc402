# The microphone engine (AudioEngine.cpp) through PortAudio; kept apart from the file and converter
# libraries of this folder.
# ALSA and JACK only to take over their error printing.
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0 alsa jack)
target_link_libraries(${target} PUBLIC PkgConfig::PORTAUDIO)
# What the sound plugins keep to the end of the process is not a leak of ours.
if(NOT TARGET voxtil_sound_leak_suppressions)
    add_library(voxtil_sound_leak_suppressions OBJECT ${CMAKE_CURRENT_LIST_DIR}/SoundLeakSuppressions.cc)
endif()
list(APPEND test_libs voxtil_sound_leak_suppressions)

# The stress test of the input's start, tap removal and stop once more under ThreadSanitizer, which
# cannot share a program with AddressSanitizer: a small program of its own, built from the few files
# the engine needs, so it adds seconds, not minutes, to a test build.
if(VOXTIL_BUILD_TESTS AND VOXTIL_SANITIZE AND NOT TARGET platform_audio_tsan_tests)
    add_executable(platform_audio_tsan_tests
        ${PROJECT_SOURCE_DIR}/platform/avfoundation/AudioEngine.cpp
        ${PROJECT_SOURCE_DIR}/platform/avfoundation/AVAudioFormat.cpp
        ${PROJECT_SOURCE_DIR}/platform/avfoundation/AVAudioPCMBuffer.cpp
        ${PROJECT_SOURCE_DIR}/platform/avfoundation/AudioEngineStressDesktopTest.cpp
        ${PROJECT_SOURCE_DIR}/platform/foundation/SystemLog.cpp
        ${PROJECT_SOURCE_DIR}/testing/audio/SoundServer.cpp
        ${PROJECT_SOURCE_DIR}/testing/TemporaryDirectory.cpp
        ${CMAKE_CURRENT_LIST_DIR}/SoundThreadSuppressions.cc)
    target_include_directories(platform_audio_tsan_tests PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(platform_audio_tsan_tests PRIVATE -fsanitize=thread -O1 -g1 -Wall -Wextra -pthread)
    target_compile_definitions(platform_audio_tsan_tests PRIVATE VOXTIL_AUDIO_STRESS_CYCLES=1000)
    target_link_options(platform_audio_tsan_tests PRIVATE -fsanitize=thread)
    target_link_libraries(platform_audio_tsan_tests PRIVATE PkgConfig::PORTAUDIO GTest::gtest_main Threads::Threads)
    gtest_discover_tests(platform_audio_tsan_tests
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 120
        PROPERTIES TIMEOUT 900 ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
endif()
