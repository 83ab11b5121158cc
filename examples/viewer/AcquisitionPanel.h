#pragma once

#include <KXAcquisitionKit/AcquisitionRunner.h>
#include <KXAcquisitionKit/ConnectedDevices.h>

#include <gtk/gtk.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace viewer {

/// The acquisition page: sets up a time-lapse, a grid scan around the stage's position or a
/// focus stack, runs it on the acquisition runner with the stage, the microscope and the
/// viewer's own capture session, and shows its progress, its events (late and skipped time
/// points, pauses, the end and why) and the dataset at the end, which it can open. The runner
/// takes its frames from an output of its own on the session, on a worker queue, so the preview
/// goes on and never holds a frame up. Everything is disabled, with the reason, while the stage
/// or the camera is missing. Main thread.
class AcquisitionPanel : public std::enable_shared_from_this<AcquisitionPanel>
{
public:
	/// The station as it is now, or why it cannot acquire.
	struct Station {
		KXAcquisitionKit::ConnectedDevices::Parts parts;
		int frameWidth = 0, frameHeight = 0;
		double frameInterval = 1.0 / 30;
	};
	using StationSource = std::function<KXBase::Result<Station, std::string>()>;
	using Message = std::function<void(const std::string &)>;

	struct Hooks {
		StationSource station;
		/// What the panel does, printed (for a test) and shown in the status line.
		Message say;
		Message warn;
		/// Prints only.
		Message report;
		/// A run begins (true) or is over (false): the stage is the run's meanwhile.
		std::function<void(bool)> running;
		/// Opens a picture file in the viewer.
		std::function<void(const std::string &)> open;
	};

	static std::shared_ptr<AcquisitionPanel> make(Hooks hooks);
	~AcquisitionPanel();

	GtkWidget *widget() const { return root_; }
	/// Looks at the station again: the devices came or went.
	void update();
	bool isRunning() const;
	/// Fills the grid scan's or the time-lapse's fields and chooses it, as a person would (a
	/// test command).
	void chooseGrid(int rows, int columns, double overlapPercent);
	void chooseTimeLapse(int count, double intervalSeconds);
	enum class Button {
		start,
		pause,
		cancel
	};
	/// A button, for a test to find.
	GtkWidget *button(Button which) const
	{
		return which == Button::start ? startButton_ : which == Button::pause ? pauseButton_
										      : cancelButton_;
	}
	GtkWidget *progressBar() const { return progress_; }

private:
	explicit AcquisitionPanel(Hooks hooks);
	void build();
	void start();
	void pauseOrResume();
	void cancel();
	void eventArrived(const KXAcquisitionKit::AcquisitionEvent &event);
	void ended();
	void addEvent(const std::string &text);
	KXAcquisitionKit::AcquisitionPlan plan() const;

	Hooks hooks_;
	std::shared_ptr<KXAcquisitionKit::ConnectedDevices> devices_;
	std::unique_ptr<KXAcquisitionKit::AcquisitionRunner> runner_;
	double estimatedSeconds_ = 0;
	std::deque<std::string> events_;

	GtkWidget *root_ = nullptr;
	GtkWidget *reason_ = nullptr;
	GtkWidget *setup_ = nullptr;
	GtkWidget *kindChoice_ = nullptr;
	GtkWidget *kinds_ = nullptr;
	GtkWidget *interval_ = nullptr;
	GtkWidget *count_ = nullptr;
	GtkWidget *policyChoice_ = nullptr;
	GtkWidget *rows_ = nullptr;
	GtkWidget *columns_ = nullptr;
	GtkWidget *overlap_ = nullptr;
	GtkWidget *planes_ = nullptr;
	GtkWidget *step_ = nullptr;
	GtkWidget *afterwards_ = nullptr;
	GtkWidget *startButton_ = nullptr;
	GtkWidget *pauseButton_ = nullptr;
	GtkWidget *cancelButton_ = nullptr;
	GtkWidget *progress_ = nullptr;
	GtkWidget *eventsLabel_ = nullptr;
	GtkWidget *datasetLabel_ = nullptr;
	GtkWidget *openButton_ = nullptr;
	std::string datasetPath_;
};

} // namespace viewer
