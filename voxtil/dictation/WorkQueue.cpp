#include "voxtil/dictation/WorkQueue.h"

#include <pthread.h>
#include <string>
#include <thread>

namespace voxtil {

void ThreadWorkQueue::submit(std::string_view name, std::function<void()> job) {
    std::thread([label = std::string("Voxtil.") + std::string(name), job = std::move(job)] {
        // Thread names are limited to 15 bytes; they only help when reading a debugger's thread list.
        pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
        job();
    }).detach();
}

}  // namespace voxtil
