# Third-party libraries, all from Debian packages installed by scripts/deps.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n data)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
find_package(GTest REQUIRED)
if(VOXTIL_BUILD_BENCH)
    find_package(benchmark REQUIRED)
endif()

# llama.cpp, built static by scripts/deps.d/50-llama.sh outside the checkout.
if(VOXTIL_LLAMA_DIR)
    find_package(llama CONFIG REQUIRED PATHS ${VOXTIL_LLAMA_DIR} NO_DEFAULT_PATH)
endif()
