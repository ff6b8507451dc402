# SHA-256 and SHA-1 come from OpenSSL's EVP interface.
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
target_link_libraries(${target} PUBLIC OpenSSL::Crypto)
