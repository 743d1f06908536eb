# Build-time generated sources. Each generator is one file in cmake/; add yours below.
include(${CMAKE_SOURCE_DIR}/cmake/build_features.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/assets.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/framework_script.cmake)
include(${CMAKE_SOURCE_DIR}/cmake/provider_registry.cmake)
