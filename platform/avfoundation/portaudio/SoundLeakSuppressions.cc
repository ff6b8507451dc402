// Linked into the audio library's test programs (see deps.cmake beside this file). The sound
// plugins that ALSA loads while PortAudio reads the device list (PulseAudio, JACK) keep what their
// start-up allocates to the end of the process; only leaks of our own code should fail a test.
// Those allocations happen in a loaded module's initialisers, which the fast unwinder cannot walk
// out of, so full stacks are taken to see the ALSA frames below them. (Kept out of the *.cpp glob.)
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libasound.so\n"
           "leak:libportaudio.so\n";
}

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
