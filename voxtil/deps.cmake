# The desktop libraries keep per-process allocations to the end; only leaks of our own count.
list(APPEND test_libs voxtil_desktop_leak_suppressions)
# The on-device clean-up runs llama.cpp, built static by scripts/deps.d/50-llama.sh.
if(NOT TARGET llama)
    find_package(llama CONFIG REQUIRED)
endif()
target_link_libraries(${target} PUBLIC llama)
