# FileMonitor and the inotify event-stream layer under it (src/fileevents/).
set(KX_FILEMONITOR_SOURCES
  src/FileMonitor.cpp
  src/fileevents/EventHub.cpp
  src/fileevents/EventStream.cpp
  src/fileevents/InotifyReader.cpp
  src/fileevents/InotifyRecords.cpp
  src/fileevents/MountTable.cpp
  src/fileevents/WatchTable.cpp)
target_sources(KXMediaKit PRIVATE ${KX_FILEMONITOR_SOURCES})

if(KX_TESTS)
  # The tests reach the layer's test hooks (reader pause, injected records), which the library
  # hides: they compile their own copy of the sources.
  list(TRANSFORM KX_FILEMONITOR_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  kx_add_test(KXMediaKitFileMonitorTests RUN_ALONE
    SOURCES tests/FileMonitorTests.cpp ${KX_FILEMONITOR_SOURCES}
    LIBS KXBase PkgConfig::GLIB Threads::Threads)
  target_include_directories(KXMediaKitFileMonitorTests PRIVATE src include ${CMAKE_CURRENT_BINARY_DIR}/include)
  kx_add_test(KXMediaKitFileEventsTests
    SOURCES tests/FileEventsTests.cpp src/fileevents/InotifyRecords.cpp src/fileevents/MountTable.cpp
    LIBS KXBase)
  target_include_directories(KXMediaKitFileEventsTests PRIVATE src)
endif()
