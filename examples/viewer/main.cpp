// A small microscope viewer on the three libraries: live preview, the microscope's zoom, flip,
// snapshots and recordings saved through the media manager, and the image directory's list.
#include "Viewer.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>

namespace {

// Passed by pointer to both signal handlers. It lives on main's stack, which is sound because
// g_application_run returns before main does. The local-options handler fills options first, and
// the first activation then reads them to build the window.
struct Application {
	viewer::ViewerOptions options;
	std::shared_ptr<viewer::Viewer> window;
};

// The "^&ay" format borrows the bytes from the dictionary, so nothing is freed here, and the
// returned path holds its own copy. An absent or empty option gives nullopt.
std::optional<std::filesystem::path> pathOption(GVariantDict *dict, const char *name)
{
	const char *value = nullptr;
	if (g_variant_dict_lookup(dict, name, "^&ay", &value) && value && *value)
		return std::filesystem::path(value);
	return std::nullopt;
}

/// Reads WIDTHxHEIGHT; false (and says why) when the option is there and is not a size.
bool sizeOption(GVariantDict *dict, const char *name, std::optional<std::pair<int, int>> &size)
{
	const char *text = nullptr;
	if (!g_variant_dict_lookup(dict, name, "&s", &text) || !text)
		return true;
	int width = 0, height = 0;
	char rest = 0;
	// The trailing %c catches leftovers: "640x480" converts two fields and passes, "640x480p"
	// converts three and "640x" one, so both are refused. "0x480" converts two but fails the range
	// test.
	if (std::sscanf(text, "%dx%d%c", &width, &height, &rest) != 2 || width <= 0 || height <= 0) {
		std::fprintf(stderr, "kxviewer: --%s takes WIDTHxHEIGHT, not %s\n", name, text);
		return false;
	}
	size = std::pair{ width, height };
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	Application state;
	// Non-unique: a second viewer (a test, a demo) runs on its own instead of handing over.
	GtkApplication *application = gtk_application_new("com.corvane.KXViewer", G_APPLICATION_NON_UNIQUE);
	const GOptionEntry entries[] = {
		{ "simulate", 0, 0, G_OPTION_ARG_NONE, nullptr, "Run the microscope simulator and a virtual camera", nullptr },
		{ "images", 0, 0, G_OPTION_ARG_FILENAME, nullptr, "Directory for snapshots", "DIR" },
		{ "videos", 0, 0, G_OPTION_ARG_FILENAME, nullptr, "Directory for recordings", "DIR" },
		{ "format", 0, 0, G_OPTION_ARG_STRING, nullptr, "The camera's picture size", "WIDTHxHEIGHT" },
		{ "preview-size", 0, 0, G_OPTION_ARG_STRING, nullptr, "The preview's size, the window fitted around it",
		  "WIDTHxHEIGHT" },
		{ "hide-preview", 0, 0, G_OPTION_ARG_NONE, nullptr, "Run the camera without showing its preview", nullptr },
		{ "press", 0, 0, G_OPTION_ARG_STRING_ARRAY, nullptr,
		  "Activate an action (snapshot, flip, zoom-in, ...) once the preview shows pictures", "ACTION" },
		{},
	};
	// The entries have no target variables, so GApplication collects the parsed values in the
	// dictionary that handle-local-options receives.
	g_application_add_main_option_entries(G_APPLICATION(application), entries);
	g_signal_connect(application, "handle-local-options",
			 G_CALLBACK(+[](GApplication *, GVariantDict *dict, gpointer data) -> gint {
				 auto &options = static_cast<Application *>(data)->options;
				 options.simulate = g_variant_dict_contains(dict, "simulate");
				 options.imageDirectory = pathOption(dict, "images");
				 options.videoDirectory = pathOption(dict, "videos");
				 if (const char *format = nullptr; g_variant_dict_lookup(dict, "format", "&s", &format) && format)
					 options.format = format;
				 // A non-negative return ends the run with that exit status, so a bad size exits
				 // with 2 and no window is made.
				 if (!sizeOption(dict, "preview-size", options.previewSize))
					 return 2;
				 options.hidePreview = g_variant_dict_contains(dict, "hide-preview");
				 const char **actions = nullptr;
				 // "^a&s" allocates only the array and borrows its strings, hence one g_free after
				 // the strings have been copied into options.press.
				 if (g_variant_dict_lookup(dict, "press", "^a&s", &actions) && actions) {
					 for (const char **action = actions; *action; ++action)
						 options.press.emplace_back(*action);
					 g_free(actions);
				 }
				 return -1; // go on with the default handling
			 }),
			 &state);
	g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication *app, gpointer data) {
				 auto &state = *static_cast<Application *>(data);
				 // The window is built once; a repeated activation presents the existing one.
				 if (!state.window)
					 state.window = viewer::Viewer::make(GTK_APPLICATION(app), state.options);
				 state.window->present();
			 }),
			 &state);
	const int status = g_application_run(G_APPLICATION(application), argc, argv);
	// Declared before everything else in main, state would otherwise hold the window until after
	// the application reference is released.
	state.window.reset();
	g_object_unref(application);
	return status;
}
