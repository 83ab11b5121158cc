# The GStreamer capture layer: target_sources(KXCameraKit PRIVATE src/capture/...) and its tests.
