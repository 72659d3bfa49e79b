# The PNG engines of krlhost (parallel deflate and inflate, the row index, the serial decoder)
# as one static library, and their test program. Included from the top-level build, or from any
# small project that sets KRL_SOURCE_DIR to the repository's root.
if(NOT DEFINED KRL_SOURCE_DIR)
  set(KRL_SOURCE_DIR ${CMAKE_SOURCE_DIR})
endif()
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
include(GoogleTest)

set(krl_images_dir ${KRL_SOURCE_DIR}/krlhost/images)
add_library(krl_png_engines STATIC
  ${krl_images_dir}/thread_pool.cpp
  ${krl_images_dir}/png_filter.cpp
  ${krl_images_dir}/png_chunks.cpp
  ${krl_images_dir}/png_row_index.cpp
  ${krl_images_dir}/parallel_deflate.cpp
  ${krl_images_dir}/parallel_inflate.cpp
  ${krl_images_dir}/png_decode.cpp
  ${krl_images_dir}/png_image_writer.cpp)
target_include_directories(krl_png_engines PUBLIC ${krl_images_dir})
target_compile_features(krl_png_engines PUBLIC cxx_std_20)
target_link_libraries(krl_png_engines PUBLIC ZLIB::ZLIB Threads::Threads)
if(COMMAND krl_warnings)
  krl_warnings(krl_png_engines)
endif()

add_executable(test_png_parallel ${KRL_SOURCE_DIR}/tests/test_png_parallel.cpp)
target_link_libraries(test_png_parallel PRIVATE krl_png_engines PNG::PNG GTest::gtest GTest::gtest_main)
find_program(KRL_PNGCHECK pngcheck)
if(KRL_PNGCHECK)
  target_compile_definitions(test_png_parallel PRIVATE KRL_PNGCHECK="${KRL_PNGCHECK}")
endif()
if(COMMAND krl_warnings)
  krl_warnings(test_png_parallel)
endif()
gtest_discover_tests(test_png_parallel DISCOVERY_TIMEOUT 60)

# Benchmark helpers: real footage for bench/host_bench.sh, and the engines against raw copies.
add_executable(krl_make_footage ${KRL_SOURCE_DIR}/tools/make_footage.cpp ${KRL_SOURCE_DIR}/tools/krlgen.cpp)
target_include_directories(krl_make_footage PRIVATE ${KRL_SOURCE_DIR}/tools)
target_compile_features(krl_make_footage PRIVATE cxx_std_20)
if(COMMAND krl_warnings)
  krl_warnings(krl_make_footage)
endif()
find_library(KRL_SPNG_LIBRARY spng)
add_executable(bench_png_engines ${KRL_SOURCE_DIR}/bench/bench_png_engines.cpp)
target_link_libraries(bench_png_engines PRIVATE krl_png_engines PNG::PNG)
if(KRL_SPNG_LIBRARY)
  target_link_libraries(bench_png_engines PRIVATE ${KRL_SPNG_LIBRARY})
  target_compile_definitions(bench_png_engines PRIVATE KRL_HAVE_SPNG=1)
endif()
if(COMMAND krl_warnings)
  krl_warnings(bench_png_engines)
endif()
