# The bundle writer also writes model packages in protocol buffer form: it reads its own program text
# with the runtime's parser and writes the runtime's generated messages.
target_link_libraries(${target} PUBLIC platform_coreml)
