# DirectoryUtil: target_sources(KXMediaKit PRIVATE ...) and its tests.
