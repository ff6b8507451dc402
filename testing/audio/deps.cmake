# The audio makers write files through the audio platform layer.
target_link_libraries(${target} PUBLIC platform_audio)
