# The microphone engine (AudioEngine.cpp) through PortAudio; kept apart from the file and converter
# libraries of this folder.
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
target_link_libraries(${target} PUBLIC PkgConfig::PORTAUDIO)
