// Linked into the ThreadSanitizer build of the audio stress test (see deps.cmake beside this file).
// The sound server's client library and ALSA's plugin for it synchronise their own threads with
// atomics the sanitizer cannot see, since they are not built with it: races reported with their code
// on a stack are left out. The stream callback and the tap run on PortAudio's own thread, whose
// stack holds none of it, so what our code does there stays checked. (Kept out of the *.cpp glob.)
extern "C" const char* __tsan_default_suppressions() {
    return "race:libpulse.so\n"
           "race:libpulsecommon\n"
           "race:libasound_module_pcm_pulse.so\n";
}
