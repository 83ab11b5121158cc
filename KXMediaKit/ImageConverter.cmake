# Still images: the in-memory Image, BitmapFileType and ImageConverter over OpenImageIO.
target_sources(KXMediaKit PRIVATE
  src/BitmapFileType.cpp
  src/Image.cpp
  src/ImageScale.cpp
  src/ImageConverter.cpp
  src/JpegEncoding.cpp
  src/PngEncoding.cpp
  src/OIIOSetup.cpp
  src/ComponentVersions.cpp
  src/ScaleInFile.cpp)

if(KX_TESTS)
  # The test reads metadata back with the image library itself.
  kx_add_test(KXMediaKitImageConverterTests SOURCES tests/ImageConverterTests.cpp LIBS KXMediaKit PkgConfig::OIIO)
endif()
