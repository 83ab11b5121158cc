/*
 * Turns off OpenImageIO's reader fallback once per process, even under concurrent calls.
 */
#include "OIIOSetup.h"

#include <OpenImageIO/imageio.h>

#include <mutex>

namespace KXMediaKit {

void prepareImageIO()
{
	static std::once_flag once;
	std::call_once(once, [] { OIIO::attribute("try_all_readers", 0); });
}

} // namespace KXMediaKit
