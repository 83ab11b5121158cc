// GLib's quark table starts in GLib's constructor and, when it grows, leaves its old block
// behind on purpose (lock-free readers may still hold it). Tests that load many plugins
// (movies, X11 rendering) make it grow. Only a full unwind reaches the constructor frame that
// cmake/lsan.supp names, so these tests pay for one on every allocation.
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options()
{
	return "fast_unwind_on_malloc=0";
}
