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
