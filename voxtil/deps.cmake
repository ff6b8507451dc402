# The desktop libraries keep per-process allocations to the end; only leaks of our own count.
list(APPEND test_libs voxtil_desktop_leak_suppressions)
