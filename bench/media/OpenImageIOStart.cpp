// Starts, asks the image library one question so it stays linked, and exits: the start-up time
// that loading OpenImageIO and its dependencies costs any program.
#include <OpenImageIO/imageio.h>

int main()
{
	int threads = 0;
	OIIO::getattribute("threads", threads);
	return threads < 0 ? 1 : 0;
}
