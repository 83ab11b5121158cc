# FileMonitor: target_sources(KXMediaKit PRIVATE ...) and its tests.
