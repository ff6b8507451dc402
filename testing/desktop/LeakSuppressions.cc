// Linked into the test executables of desktop code (see deps.cmake beside this file). The desktop
// libraries keep per-process allocations to the end (type systems, font caches, accessibility
// bridges); only leaks of our own code should fail a test. The sanitizer runtime asks for this list
// at start-up. (Kept out of the *.cpp glob, so that it lives only where it is linked on purpose.)
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libpango-1.0.so\n"
           "leak:libpangoft2-1.0.so\n"
           "leak:libpangocairo-1.0.so\n"
           "leak:libcairo.so\n"
           "leak:libatk-1.0.so\n"
           "leak:libatk-bridge-2.0.so\n"
           "leak:libatspi.so\n"
           "leak:libdbus-1.so\n"
           "leak:libharfbuzz.so\n"
           "leak:libayatana\n"
           "leak:libdbusmenu\n"
           "leak:libsecret-1.so\n"
           "leak:libportaudio.so\n"
           "leak:libasound.so\n";
}
