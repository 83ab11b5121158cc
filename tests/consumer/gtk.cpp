// The optional GTK 4 preview library, found and linked from outside like the others.
#include <KXCameraKitGtk/CameraView.h>
#include <KXCameraKitGtk/Version.h>

#include <cstdio>

int main()
{
	// Without a preview layer there is nothing to show; the call proves the library links.
	const auto paintable = KXCameraKitGtk::CameraPaintable::make(nullptr);
	std::printf("KXCameraKitGtk %s\n", KXCAMERAKITGTK_VERSION_STRING);
	return paintable ? 1 : 0;
}
