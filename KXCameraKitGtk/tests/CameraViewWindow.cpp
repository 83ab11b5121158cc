// A window with one CameraView of a virtual camera, driven by lines on standard input, for the
// screenshot test (camera-view-window-test). Commands:
//   state            prints "state picture X,Y WxH frame WxH source WxH shown N rendered N paused 0|1"
//                    (the picture in the window's X surface)
//   save PATH        writes the layer's newest frame as a binary PPM
//   flip normal|mirrored|upside-down
//   format WxH       makes that format the camera's active one (the session reopens in it)
//   size WxH         gives the view that size
//   hide | show      hides or shows the view
#include <KXCameraKit/CameraUtil.h>
#include <KXCameraKit/CaptureDevice.h>
#include <KXCameraKitGtk/CameraView.h>

#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

using namespace KXCameraKit;

// The whole state a command can touch. It lives on main's stack, and the input watch holds a plain
// pointer to it, valid because main's loop has no way out but process exit.
struct Window {
	CaptureDevicePtr camera;
	CameraUtilPtr util;
	KXCameraKitGtk::CameraViewPtr view;
	GtkWidget *window = nullptr;
};

void say(const std::string &line)
{
	std::printf("%s\n", line.c_str());
	// A piped stdout is block-buffered, so without the flush a driver waiting for the reply would
	// hang.
	std::fflush(stdout);
}

std::string state(Window &w)
{
	const auto bounds = w.view->pictureBounds();
	double surfaceX = 0, surfaceY = 0;
	gtk_native_get_surface_transform(GTK_NATIVE(w.window), &surfaceX, &surfaceY);
	graphene_point_t origin = GRAPHENE_POINT_INIT(0, 0), inWindow;
	// The picture's bounds are relative to the view, so the view's origin in the window and the
	// window's offset within its surface are both added to reach surface coordinates.
	if (!gtk_widget_compute_point(w.view->widget(), w.window, &origin, &inWindow))
		inWindow = origin;
	const auto &paintable = *w.view->paintable();
	const auto frame = paintable.frameSize(), source = paintable.sourceDimensions();
	std::ostringstream text;
	text << "state picture " << int(inWindow.x + surfaceX) + bounds.x << "," << int(inWindow.y + surfaceY) + bounds.y
	     << " " << bounds.width << "x" << bounds.height << " frame " << frame.width << "x" << frame.height << " source "
	     << source.width << "x" << source.height << " shown " << paintable.shownFrameCount() << " rendered "
	     << paintable.layer()->renderedFrameCount() << " paused " << paintable.layer()->isPaused();
	return text.str();
}

bool saveFrame(Window &w, const std::string &path)
{
	const auto frame = w.view->paintable()->layer()->lastRenderedFrame();
	if (!frame)
		return false;
	std::ofstream out(path, std::ios::binary);
	// The binary PPM header: size, then 255 as the highest sample, then a single newline before
	// the raw bytes, three per pixel with no row padding.
	out << "P6\n"
	    << frame->width() << " " << frame->height() << "\n255\n";
	for (int y = 0; y < frame->height(); ++y)
		for (int x = 0; x < frame->width(); ++x) {
			const auto pixel = frame->pixel(x, y);
			out.put(char(pixel.red)).put(char(pixel.green)).put(char(pixel.blue));
		}
	// The stream's state also remembers a failed open, so an unwritable path gives false just as a
	// missing frame does.
	return bool(out);
}

void command(Window &w, const std::string &line)
{
	std::istringstream words(line);
	std::string verb, argument;
	words >> verb >> argument;
	int width = 0, height = 0;
	// "200x200" converts two numbers and passes; "200" converts one, so a format or size command
	// with it ends in the unknown-command reply.
	const bool size = std::sscanf(argument.c_str(), "%dx%d", &width, &height) == 2;
	if (verb == "state") {
		say(state(w));
	} else if (verb == "save") {
		say(saveFrame(w, argument) ? "saved" : "no frame");
	} else if (verb == "flip") {
		w.util->flip(argument == "mirrored"	 ? FlipOptions::mirrored
			     : argument == "upside-down" ? FlipOptions::upsideDown
							 : FlipOptions::normal);
		say("flipped");
	} else if (verb == "format" && size) {
		// The lock's result converts to false on success, hence the negation. The reply below is
		// sent even when no format matched.
		for (const auto &format : w.camera->formats())
			if (format.videoDimensions() == VideoDimensions{ width, height } && !w.camera->lockForConfiguration()) {
				w.camera->setActiveFormat(format);
				w.camera->unlockForConfiguration();
			}
		say("format");
	} else if (verb == "size" && size) {
		// The view measures itself as 0 by 0, so this request alone decides its size. Layout runs
		// later in the main loop, so the reply may precede the new bounds.
		gtk_widget_set_size_request(w.view->widget(), width, height);
		say("sized");
	} else if (verb == "hide" || verb == "show") {
		// Hiding unmaps the view, which deactivates its paintable; showing activates it again once
		// mapped.
		gtk_widget_set_visible(w.view->widget(), verb == "show");
		say(verb == "show" ? "shown" : "hidden");
	} else {
		say("unknown command: " + line);
	}
}

} // namespace

int main(int argc, char **argv)
{
	gtk_init();
	Window w;
	// One format is 4:3 and the other square, so switching between them changes the picture's
	// shape as well as its size.
	w.camera = CaptureDevice::addVirtualCamera(
		"View Test Camera", { CaptureDeviceFormat(MediaType::video, { 320, 240 }, { { 30, 30 } }, "BGRA"),
				      CaptureDeviceFormat(MediaType::video, { 200, 200 }, { { 30, 30 } }, "BGRA") });
	w.util = CameraUtil::make();
	if (!w.util->open(w.camera)) {
		std::fprintf(stderr, "camera-view-window: the virtual camera does not open\n");
		return 1;
	}
	w.util->startSession();
	w.view = KXCameraKitGtk::CameraView::make(KXCameraKitGtk::CameraPaintable::make(w.util->makePreviewLayer()));

	int width = 500, height = 300;
	// Numbers that don't convert keep their defaults: "640" gives 640x300.
	if (argc > 1)
		std::sscanf(argv[1], "%dx%d", &width, &height);
	w.window = gtk_window_new();
	gtk_window_set_title(GTK_WINDOW(w.window), "Camera View Test");
	gtk_window_set_decorated(GTK_WINDOW(w.window), FALSE);
	gtk_window_set_resizable(GTK_WINDOW(w.window), FALSE);
	gtk_widget_set_size_request(w.view->widget(), width, height);
	gtk_window_set_child(GTK_WINDOW(w.window), w.view->widget());
	gtk_window_present(GTK_WINDOW(w.window));

	GIOChannel *input = g_io_channel_unix_new(0);
	g_io_add_watch(
		input, GIOCondition(G_IO_IN | G_IO_HUP), +[](GIOChannel *channel, GIOCondition, gpointer data) -> gboolean {
			gchar *line = nullptr;
			// End of input or a read error ends the program; this is its normal way out.
			if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
				g_free(line);
				std::exit(0);
			}
			std::string text(line);
			g_free(line);
			// The line arrives with its terminator, which would otherwise show up in the
			// unknown-command reply.
			while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
				text.pop_back();
			command(*static_cast<Window *>(data), text);
			return TRUE;
		},
		&w);
	// Sent once the watch is installed, so a driver can wait for it before writing commands.
	say("ready");
	while (true)
		g_main_context_iteration(nullptr, TRUE);
}
