# CameraUtil and the capture outputs: target_sources(KXCameraKit PRIVATE ...) and their tests.
