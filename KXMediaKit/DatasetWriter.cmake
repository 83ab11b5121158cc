# Datasets: an acquisition's planes as one OME-TIFF, written with libtiff as they come in.
pkg_check_modules(TIFF REQUIRED IMPORTED_TARGET libtiff-4)
target_sources(KXMediaKit PRIVATE
  src/DatasetLayout.cpp
  src/DatasetWriter.cpp
  src/OmeDescription.cpp)
target_link_libraries(KXMediaKit PRIVATE PkgConfig::TIFF)

if(KX_TESTS)
  # Every dataset is read back with an independent reader, tifffile, in Debian's own Python.
  find_program(KX_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  kx_add_test(KXMediaKitDatasetWriterTests SOURCES tests/DatasetWriterTests.cpp
    LIBS KXMediaKit PkgConfig::ZLIB nlohmann_json::nlohmann_json)
  target_compile_definitions(KXMediaKitDatasetWriterTests PRIVATE
    KX_TEST_PYTHON="${KX_SYSTEM_PYTHON}"
    KX_TEST_READ_DATASET="${CMAKE_CURRENT_SOURCE_DIR}/tests/read_dataset.py")
endif()
