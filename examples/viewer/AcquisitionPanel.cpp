/*
 * Builds the acquisition page and carries one run at a time from its form fields to a dataset.
 * start() asks the station hook for the devices, turns the visible page into a plan, has it
 * validated against figures read from those devices, and only then creates devices_ and runner_.
 * The runner's events come back through eventArrived(), which updates the labels and the progress
 * bar and passes text on to the hooks. runner_ doubles as the running flag, so it has to be reset
 * before update() can enable the form again. After the end event, that reset waits for a later
 * turn of the main queue.
 */
#include "AcquisitionPanel.h"

#include <KXAcquisitionKit/PlanValidator.h>
#include <KXBase/MainQueue.h>
#include <KXMediaKit/MediaManager.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace viewer {

namespace {

using namespace KXAcquisitionKit;
using KXDeviceKit::QD640Attribute;
using KXDeviceKit::QD640Axis;
using Event = AcquisitionEvent;

/// The events shown: the last few, newest last.
constexpr std::size_t eventsShown = 6;
/// From a move's end to the controller's settled report, for the estimate.
constexpr double stageSettleTime = 0.05;

// The values are row numbers of the kind drop-down and indices into kindPages, so this order,
// kindPages and the strings in build() must change together.
enum class Kind {
	timeLapse,
	grid,
	focusStack
};
/// The setup's page of each kind.
constexpr const char *kindPages[] = { "time-lapse", "grid", "focus-stack" };

// Empty both when the stage gives no value and when the value is not a 64-bit integer; callers
// cannot tell the two apart.
std::optional<std::int64_t> stageSteps(const KXDeviceKit::QD640 &stage, const QD640Attribute &attribute)
{
	const auto value = stage.attributeValue(attribute);
	if (const auto *steps = value ? std::get_if<std::int64_t>(&*value) : nullptr)
		return *steps;
	return std::nullopt;
}

/// What the validator needs of the station, from the devices as they are. The device library
/// reads no travel from the controller: it is taken as the whole count range, as the tool does.
StationFigures figuresOf(const AcquisitionPanel::Station &station)
{
	StationFigures figures;
	figures.frameWidth = station.frameWidth;
	figures.frameHeight = station.frameHeight;
	figures.frameInterval = station.frameInterval;
	const auto &parts = station.parts;
	// The microscope may be missing: model, lens type and zoom position then keep their defaults.
	// The stage may not, since it is dereferenced below without a test.
	if (const auto &microscope = parts.microscope) {
		figures.model = microscope->model();
		if (auto lens = microscope->attributeValue(KXDeviceKit::RZDevice::Attribute::lensType))
			if (const auto *type = std::get_if<KXDeviceKit::RZDevice::LensType>(&*lens))
				figures.lensType = *type;
		if (auto position = microscope->attributeValue(KXDeviceKit::RZDevice::Attribute::position))
			if (const auto *value = std::get_if<std::int64_t>(&*position))
				figures.zoomPosition = *value;
	}
	figures.cameraQuarterTurned = parts.calibration.orientation.isQuarterTurned();
	// The x axis's normal speed stands in for all five axes, and 2000 for a speed that cannot be
	// read.
	const double speed = double(
		stageSteps(*parts.stage, QD640Attribute::speed(QD640Axis::x, KXDeviceKit::QD640MotorMode::normal)).value_or(2000));
	// An axis whose position cannot be read, or for which the calibration gives no drive, is left
	// out of the figures instead of failing the whole station.
	for (const QD640Axis axis : { QD640Axis::x, QD640Axis::y, QD640Axis::sens, QD640Axis::lens, QD640Axis::tune }) {
		const auto current = stageSteps(*parts.stage, QD640Attribute::position(axis));
		if (!current)
			continue;
		const auto drive = parts.calibration.drive(axis, std::numeric_limits<std::int32_t>::min(),
							   std::numeric_limits<std::int32_t>::max(), *current, speed, stageSettleTime);
		if (!drive)
			continue;
		// x and y have fields of their own; the three remaining axes are keyed by axis, so a
		// plan's focus drive can be looked up there.
		if (axis == QD640Axis::x)
			figures.x = *drive;
		else if (axis == QD640Axis::y)
			figures.y = *drive;
		else
			figures.focusDrives[axis] = *drive;
	}
	return figures;
}

// Rounds up to whole seconds and shows a negative time as 0:00. Minutes do not roll over into
// hours: 3725.2 s becomes 3726 s and reads 62:06.
std::string clockText(double seconds)
{
	const auto whole = std::int64_t(std::max(0.0, std::ceil(seconds)));
	char text[32];
	std::snprintf(text, sizeof text, "%lld:%02lld", (long long)(whole / 60), (long long)(whole % 60));
	return text;
}

GtkWidget *spin(double low, double high, double step, double value, int digits)
{
	GtkWidget *button = gtk_spin_button_new_with_range(low, high, step);
	// The constructor takes its precision from the step, so the digits are set afterwards: with a
	// step of 1, a field starting at 0.1 would otherwise show no decimals.
	gtk_spin_button_set_digits(GTK_SPIN_BUTTON(button), guint(digits));
	gtk_spin_button_set_value(GTK_SPIN_BUTTON(button), value);
	return button;
}

/// A labelled row of the setup.
GtkWidget *row(const char *label, GtkWidget *input)
{
	GtkWidget *line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
	GtkWidget *text = gtk_label_new(label);
	gtk_widget_set_hexpand(text, TRUE);
	gtk_label_set_xalign(GTK_LABEL(text), 0);
	gtk_box_append(GTK_BOX(line), text);
	gtk_box_append(GTK_BOX(line), input);
	return line;
}

double value(GtkWidget *input)
{
	return gtk_spin_button_get_value(GTK_SPIN_BUTTON(input));
}

// Runs the function on the panel at each click. The binding holds the panel weakly, so a button
// that outlives it does nothing, and the signal's closure owns the binding and deletes it when the
// handler goes.
template<typename Function>
void onClicked(GtkWidget *button, const std::shared_ptr<AcquisitionPanel> &panel, Function function)
{
	struct Binding {
		std::weak_ptr<AcquisitionPanel> panel;
		Function function;
	};
	g_signal_connect_data(
		button, "clicked", G_CALLBACK(+[](GtkButton *, gpointer data) {
			auto *binding = static_cast<Binding *>(data);
			// The locked pointer also keeps the panel alive until the function returns, even if a
			// hook it calls drops the last other reference.
			if (auto panel = binding->panel.lock())
				binding->function(*panel);
		}),
		new Binding{ panel, function }, +[](gpointer data, GClosure *) { delete static_cast<Binding *>(data); },
		GConnectFlags(0));
}

} // namespace

/// Main thread.
std::shared_ptr<AcquisitionPanel> AcquisitionPanel::make(Hooks hooks)
{
	// The constructor is private, which rules out make_shared. build() calls shared_from_this(),
	// which works only once a shared_ptr owns the panel, so it cannot move into the constructor.
	std::shared_ptr<AcquisitionPanel> panel(new AcquisitionPanel(std::move(hooks)));
	panel->build();
	panel->update();
	return panel;
}

// Creates no widgets: until build() has run, the widget pointers are null and update() must not be
// called.
AcquisitionPanel::AcquisitionPanel(Hooks hooks) : hooks_(std::move(hooks)) {}

AcquisitionPanel::~AcquisitionPanel()
{
	// The runner cancels a run still going; the devices let go of the stage and the session.
	runner_.reset();
	// Released after the runner, which was given these devices and may still use them while it
	// cancels.
	devices_.reset();
}

// Runs once, from make(). The widget fields are plain pointers into root_'s tree and do not keep
// the widgets alive.
void AcquisitionPanel::build()
{
	root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
	gtk_widget_set_margin_start(root_, 6);
	gtk_widget_set_margin_end(root_, 6);
	gtk_widget_set_margin_top(root_, 6);
	reason_ = gtk_label_new("");
	gtk_label_set_wrap(GTK_LABEL(reason_), TRUE);
	gtk_label_set_xalign(GTK_LABEL(reason_), 0);
	gtk_label_set_yalign(GTK_LABEL(reason_), 0);
	// Two lines' room, so that the buttons below stay where they are as the reason changes.
	gtk_label_set_lines(GTK_LABEL(reason_), 2);
	// GTK applies the line limit only to a label that both wraps and ellipsizes, so the two-line
	// room depends on this call and on the wrapping above.
	gtk_label_set_ellipsize(GTK_LABEL(reason_), PANGO_ELLIPSIZE_END);
	gtk_widget_set_size_request(reason_, -1, 36);
	gtk_box_append(GTK_BOX(root_), reason_);

	setup_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
	const char *const kinds[] = { "Time-lapse", "Grid scan", "Focus stack", nullptr };
	kindChoice_ = gtk_drop_down_new_from_strings(kinds);
	gtk_box_append(GTK_BOX(setup_), row("Acquire", kindChoice_));
	kinds_ = gtk_stack_new();
	// Lets the page take the height of the visible kind instead of the tallest one.
	gtk_stack_set_vhomogeneous(GTK_STACK(kinds_), FALSE);

	GtkWidget *timeLapse = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
	interval_ = spin(0.1, 3600, 0.5, 2, 1);
	count_ = spin(1, 100000, 1, 10, 0);
	// start() compares the selected row with 1, so "skip" must stay second.
	const char *const policies[] = { "run late", "skip", nullptr };
	policyChoice_ = gtk_drop_down_new_from_strings(policies);
	gtk_box_append(GTK_BOX(timeLapse), row("Every (s)", interval_));
	gtk_box_append(GTK_BOX(timeLapse), row("Time points", count_));
	gtk_box_append(GTK_BOX(timeLapse), row("A late time point", policyChoice_));
	gtk_stack_add_named(GTK_STACK(kinds_), timeLapse, "time-lapse");

	GtkWidget *grid = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
	rows_ = spin(1, 100, 1, 3, 0);
	columns_ = spin(1, 100, 1, 3, 0);
	overlap_ = spin(0, 90, 1, 15, 0);
	gtk_box_append(GTK_BOX(grid), row("Rows", rows_));
	gtk_box_append(GTK_BOX(grid), row("Columns", columns_));
	gtk_box_append(GTK_BOX(grid), row("Overlap (%)", overlap_));
	GtkWidget *around = gtk_label_new("Around the stage's position");
	gtk_label_set_xalign(GTK_LABEL(around), 0);
	gtk_box_append(GTK_BOX(grid), around);
	gtk_stack_add_named(GTK_STACK(kinds_), grid, "grid");

	GtkWidget *stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
	// At least two planes, so that the focus range computed in plan() never shrinks to nothing.
	planes_ = spin(2, 1000, 1, 5, 0);
	step_ = spin(0.1, 10000, 1, 20, 1);
	gtk_box_append(GTK_BOX(stack), row("Planes", planes_));
	gtk_box_append(GTK_BOX(stack), row("Step (µm, coarse drive)", step_));
	GtkWidget *centred = gtk_label_new("Centred on the focus where it starts");
	gtk_label_set_xalign(GTK_LABEL(centred), 0);
	gtk_box_append(GTK_BOX(stack), centred);
	gtk_stack_add_named(GTK_STACK(kinds_), stack, "focus-stack");
	gtk_box_append(GTK_BOX(setup_), kinds_);
	// Also fires when chooseGrid() or chooseTimeLapse() changes the selection, which is how they
	// turn the page. With nothing selected GTK returns the largest unsigned value; the minimum
	// with 2 keeps the index inside kindPages.
	g_signal_connect(kindChoice_, "notify::selected", G_CALLBACK(+[](GtkDropDown *choice, GParamSpec *, gpointer data) {
				 gtk_stack_set_visible_child_name(GTK_STACK(data), kindPages[std::min(2u, gtk_drop_down_get_selected(choice))]);
			 }),
			 kinds_);

	// The steps after the acquisition (autofocus per position, stitching the grid, merging the
	// stack) go here once the acquisition library offers them wired to the devices.
	afterwards_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
	gtk_box_append(GTK_BOX(setup_), afterwards_);
	gtk_box_append(GTK_BOX(root_), setup_);

	GtkWidget *buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
	startButton_ = gtk_button_new_with_label("Start");
	pauseButton_ = gtk_button_new_with_label("Pause");
	cancelButton_ = gtk_button_new_with_label("Cancel");
	for (GtkWidget *button : { startButton_, pauseButton_, cancelButton_ })
		gtk_box_append(GTK_BOX(buttons), button);
	gtk_box_append(GTK_BOX(root_), buttons);
	// The strong pointers passed here last only for the call: onClicked() stores weak ones, so the
	// buttons do not keep the panel alive.
	onClicked(startButton_, shared_from_this(), [](AcquisitionPanel &panel) { panel.start(); });
	onClicked(pauseButton_, shared_from_this(), [](AcquisitionPanel &panel) { panel.pauseOrResume(); });
	onClicked(cancelButton_, shared_from_this(), [](AcquisitionPanel &panel) { panel.cancel(); });

	progress_ = gtk_progress_bar_new();
	gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(progress_), TRUE);
	gtk_progress_bar_set_text(GTK_PROGRESS_BAR(progress_), "not started");
	gtk_box_append(GTK_BOX(root_), progress_);
	eventsLabel_ = gtk_label_new("");
	gtk_label_set_wrap(GTK_LABEL(eventsLabel_), TRUE);
	gtk_label_set_wrap_mode(GTK_LABEL(eventsLabel_), PANGO_WRAP_WORD_CHAR);
	gtk_label_set_xalign(GTK_LABEL(eventsLabel_), 0);
	gtk_box_append(GTK_BOX(root_), eventsLabel_);
	datasetLabel_ = gtk_label_new("");
	gtk_label_set_wrap(GTK_LABEL(datasetLabel_), TRUE);
	gtk_label_set_wrap_mode(GTK_LABEL(datasetLabel_), PANGO_WRAP_WORD_CHAR);
	gtk_label_set_xalign(GTK_LABEL(datasetLabel_), 0);
	gtk_label_set_selectable(GTK_LABEL(datasetLabel_), TRUE);
	gtk_box_append(GTK_BOX(root_), datasetLabel_);
	openButton_ = gtk_button_new_with_label("Open the dataset");
	// Hidden until a run ends with at least one frame saved; start() hides it again for the next
	// run.
	gtk_widget_set_visible(openButton_, FALSE);
	onClicked(openButton_, shared_from_this(), [](AcquisitionPanel &panel) {
		if (!panel.datasetPath_.empty() && panel.hooks_.open)
			panel.hooks_.open(panel.datasetPath_);
	});
	gtk_box_append(GTK_BOX(root_), openButton_);
}

// True from the runner's creation in start() until ended(), which includes the short time between
// the end event and the queued cleanup.
bool AcquisitionPanel::isRunning() const
{
	return runner_ != nullptr;
}

// Asks the station hook anew each time, even during a run, and derives every control's state from
// that answer and isRunning(). A run's message takes precedence over a station error. Call it
// after either of the two changes.
void AcquisitionPanel::update()
{
	const bool running = isRunning();
	const auto station = hooks_.station();
	std::string reason;
	if (running)
		reason = "Acquiring: the stage is the acquisition's until it ends";
	else if (!station)
		reason = station.error();
	else if (station->parts.calibration.zMicrometresPerStep.empty())
		reason = "Ready; the z drives are uncalibrated: 1 µm a step assumed for a focus stack";
	else
		reason = "Ready";
	gtk_label_set_text(GTK_LABEL(reason_), reason.c_str());
	gtk_widget_set_sensitive(setup_, !running && station.has_value());
	gtk_widget_set_sensitive(startButton_, !running && station.has_value());
	// A null text removes the tooltip, so an earlier error does not linger once the station is
	// back.
	gtk_widget_set_tooltip_text(startButton_, station ? nullptr : station.error().c_str());
	gtk_widget_set_sensitive(pauseButton_, running);
	gtk_widget_set_sensitive(cancelButton_, running);
}

// The spin buttons clamp what they are given: an overlap of 95 becomes 90, and 0 rows become 1.
// Nothing is started.
void AcquisitionPanel::chooseGrid(int rows, int columns, double overlapPercent)
{
	gtk_spin_button_set_value(GTK_SPIN_BUTTON(rows_), rows);
	gtk_spin_button_set_value(GTK_SPIN_BUTTON(columns_), columns);
	gtk_spin_button_set_value(GTK_SPIN_BUTTON(overlap_), overlapPercent);
	gtk_drop_down_set_selected(GTK_DROP_DOWN(kindChoice_), guint(Kind::grid));
}

void AcquisitionPanel::chooseTimeLapse(int count, double intervalSeconds)
{
	gtk_spin_button_set_value(GTK_SPIN_BUTTON(count_), count);
	gtk_spin_button_set_value(GTK_SPIN_BUTTON(interval_), intervalSeconds);
	gtk_drop_down_set_selected(GTK_DROP_DOWN(kindChoice_), guint(Kind::timeLapse));
}

// Reads only the chosen kind's fields and sets one of time, positions and focus; the other two
// keep the plan's defaults. Ranges come from the spin buttons, and start() has the result
// validated.
AcquisitionPlan AcquisitionPanel::plan() const
{
	AcquisitionPlan plan;
	switch (Kind(gtk_drop_down_get_selected(GTK_DROP_DOWN(kindChoice_)))) {
	case Kind::timeLapse: {
		AcquisitionPlan::TimePoints time;
		time.interval = value(interval_);
		time.count = std::int64_t(value(count_));
		plan.time = time;
		break;
	}
	case Kind::grid: {
		AcquisitionPlan::Grid grid;
		grid.rows = std::int64_t(value(rows_));
		grid.columns = std::int64_t(value(columns_));
		grid.overlapPercent = value(overlap_);
		plan.positions = grid;
		break;
	}
	case Kind::focusStack: {
		AcquisitionPlan::FocusSteps focus;
		focus.drive = QD640Axis::lens;
		const double step = value(step_);
		// The range is centred on the starting focus: 5 planes 20 apart give 20 × 4 / 2 = 40, so
		// -40, -20, 0, 20, 40. With 4 planes it is -30, -10, 10, 30, and no plane lies at the
		// start itself.
		const double half = step * (value(planes_) - 1) / 2;
		focus.from = -half;
		focus.to = half;
		focus.step = step;
		plan.focus = focus;
		break;
	}
	}
	return plan;
}

// All refusals come before any member changes, so a missing station or an invalid plan leaves the
// last run's events and dataset on show.
void AcquisitionPanel::start()
{
	if (isRunning())
		return;
	auto station = hooks_.station();
	if (!station) {
		hooks_.warn("the acquisition cannot start: " + station.error());
		return;
	}
	// As the stage page does for x and y: an uncalibrated z drive takes a micrometre a step.
	if (station->parts.calibration.zMicrometresPerStep.empty())
		station->parts.calibration.zMicrometresPerStep = { { QD640Axis::lens, 1 }, { QD640Axis::sens, 1 } };
	// Taken after the z default is filled in, so that the validator and the devices made below
	// work from the same calibration.
	const auto figures = figuresOf(*station);
	const auto plan = this->plan();
	const auto report = PlanValidator::validate(plan, figures);
	if (!report.isValid()) {
		std::string reasons;
		// Joins the problems as "path: reason; path: reason", leaving out an empty path.
		for (const auto &problem : report.problems)
			reasons += (reasons.empty() ? "" : "; ") + (problem.path.empty() ? "" : problem.path + ": ") + problem.reason;
		hooks_.warn("the plan cannot run: " + reasons);
		return;
	}
	// Without an estimate this is 0, and the time left then reads 0:00 throughout.
	estimatedSeconds_ = report.estimate ? report.estimate->totalDuration : 0;

	AcquisitionRunner::Options options;
	// Read whatever the kind, although the choice is visible only on the time-lapse page.
	options.overrunPolicy = gtk_drop_down_get_selected(GTK_DROP_DOWN(policyChoice_)) == 1
					? AcquisitionRunner::OverrunPolicy::skip
					: AcquisitionRunner::OverrunPolicy::runLate;
	options.name = Kind(gtk_drop_down_get_selected(GTK_DROP_DOWN(kindChoice_))) == Kind::grid ? "grid scan"
		       : plan.focus								  ? "focus stack"
												  : "time-lapse";
	// The devices come first because the runner takes them, and the runner must exist before
	// update() below, which would otherwise leave Start enabled.
	devices_ = ConnectedDevices::make(station->parts);
	runner_ = std::make_unique<AcquisitionRunner>(plan, figures, devices_, options);
	// The panel owns the runner and the runner holds this handler, so a strong pointer here would
	// form a cycle that keeps both alive.
	runner_->setEventHandler([weak = weak_from_this()](const Event &event) {
		if (auto panel = weak.lock())
			panel->eventArrived(event);
	});
	// Cleared before the runner starts, so that the new run's events do not land among the old
	// ones or get wiped.
	events_.clear();
	datasetPath_.clear();
	gtk_label_set_text(GTK_LABEL(eventsLabel_), "");
	gtk_label_set_text(GTK_LABEL(datasetLabel_), "");
	gtk_widget_set_visible(openButton_, FALSE);
	gtk_button_set_label(GTK_BUTTON(pauseButton_), "Pause");
	gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_), 0);
	// The hook hears true before the runner starts, and ended() sends the matching false, also
	// when the start fails.
	if (hooks_.running)
		hooks_.running(true);
	update();
	// The runner is handed a function that creates the dataset from a layout, not a finished
	// writer. A media error is reduced to its message, as the result type carries a string.
	const auto started = runner_->start([](const KXMediaKit::DatasetLayout &layout)
						    -> KXBase::Result<KXMediaKit::DatasetWriter, std::string> {
		auto writer = KXMediaKit::MediaManager::shared()->createDataset(layout, std::nullopt);
		if (!writer)
			return KXBase::Failure(writer.error().message());
		return std::move(*writer);
	});
	// The runner's call has returned, so it can be dropped at once here, unlike in eventArrived().
	if (!started) {
		hooks_.warn("the acquisition does not start: " + started.error());
		ended();
	}
}

// Goes by the runner's state, not the button's label, which changes only when the paused or
// resumed event arrives. In other states a click does nothing.
void AcquisitionPanel::pauseOrResume()
{
	if (!runner_)
		return;
	if (runner_->state() == AcquisitionRunner::State::paused)
		runner_->resume();
	else if (runner_->state() == AcquisitionRunner::State::running)
		runner_->pause();
}

// Only asks the runner to stop; the panel counts as running until the end event has been handled.
void AcquisitionPanel::cancel()
{
	if (runner_)
		runner_->cancel();
}

// The label keeps the newest eventsShown lines, so a seventh pushes out the first, while the
// report hook gets every line.
void AcquisitionPanel::addEvent(const std::string &text)
{
	events_.push_back(text);
	while (events_.size() > eventsShown)
		events_.pop_front();
	std::string shown;
	for (const auto &line : events_)
		shown += (shown.empty() ? "" : "\n") + line;
	gtk_label_set_text(GTK_LABEL(eventsLabel_), shown.c_str());
	hooks_.report("acquisition: " + text);
}

// Handles an event in up to three stages: its own line of text, then the progress bar for planned,
// saved and ended, then the closing work for ended alone. It changes widgets, so it must run on
// the main thread.
void AcquisitionPanel::eventArrived(const Event &event)
{
	// Rounds to the nearest millisecond, 0.0126 s to "13"; a missing value reads "0".
	const auto milliseconds = [](const std::optional<double> &seconds) {
		return std::to_string(int(std::lround(seconds.value_or(0) * 1000)));
	};
	switch (event.kind) {
	case Event::Kind::planned:
		// Kept from the start, so the dataset can still be shown if the end event carries no path.
		datasetPath_ = event.path;
		addEvent("acquiring " + std::to_string(event.framesPlanned) + " frames");
		break;
	case Event::Kind::late:
		// Time points count from 0 in events and from 1 on screen.
		addEvent("time point " + std::to_string(event.timePoint + 1) + " starts " + milliseconds(event.lateness) + " ms late");
		break;
	case Event::Kind::skipped:
		addEvent("time point " + std::to_string(event.timePoint + 1) + " skipped, " + milliseconds(event.lateness) + " ms late");
		break;
	case Event::Kind::paused:
		gtk_button_set_label(GTK_BUTTON(pauseButton_), "Resume");
		addEvent("paused");
		break;
	case Event::Kind::resumed:
		gtk_button_set_label(GTK_BUTTON(pauseButton_), "Pause");
		addEvent("resumed");
		break;
	default: break;
	}
	if (event.kind == Event::Kind::saved || event.kind == Event::Kind::planned || event.kind == Event::Kind::ended) {
		// A plan of no frames counts as no progress, which avoids a division by zero.
		const double done = event.framesPlanned > 0 ? double(event.framesSaved) / double(event.framesPlanned) : 0;
		// The time left is the estimate minus the time elapsed, not a measured rate: 90 s
		// estimated and 30.5 s gone leave 59.5 s, shown as 1:00. A run past its estimate stays at
		// 0:00.
		const std::string text = std::to_string(event.framesSaved) + " of " + std::to_string(event.framesPlanned) +
					 " frames, " + clockText(estimatedSeconds_ - event.elapsed) + " left";
		gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress_), std::clamp(done, 0.0, 1.0));
		gtk_progress_bar_set_text(GTK_PROGRESS_BAR(progress_), text.c_str());
		if (event.kind == Event::Kind::saved)
			hooks_.report("acquisition progress " + text);
	}
	if (event.kind != Event::Kind::ended)
		return;
	if (!event.path.empty())
		datasetPath_ = event.path;
	// An end event must carry a reason, which is dereferenced here and again below.
	const std::string reason(Event::name(*event.reason));
	const std::string summary = "ended: " + reason + (event.message.empty() ? "" : " (" + event.message + ")") + ", " +
				    std::to_string(event.framesSaved) + " of " + std::to_string(event.framesPlanned) + " frames saved";
	addEvent(summary);
	// Replaces the text with the time left that the progress stage has just set for this same
	// event.
	gtk_progress_bar_set_text(GTK_PROGRESS_BAR(progress_), (std::to_string(event.framesSaved) + " of " +
								std::to_string(event.framesPlanned) + " frames, " + reason)
								       .c_str());
	if (!datasetPath_.empty()) {
		gtk_label_set_text(GTK_LABEL(datasetLabel_), ("Dataset: " + datasetPath_).c_str());
		gtk_widget_set_visible(openButton_, event.framesSaved > 0);
		hooks_.report("acquisition dataset " + datasetPath_);
	}
	const std::string line = "acquisition " + summary + (datasetPath_.empty() ? "" : " in " + datasetPath_);
	// Finishing and being cancelled are ordinary ends; every other reason goes out as a warning.
	if (*event.reason == Event::EndReason::completed || *event.reason == Event::EndReason::cancelled)
		hooks_.say(line);
	else
		hooks_.warn(line);
	// Dropped after the runner's own call returns.
	KXBase::MainQueue::async([weak = weak_from_this()] {
		// The panel may be gone by now. If it is not, isRunning() has stayed true since the event,
		// so start() cannot have made a new runner that this would drop.
		if (auto panel = weak.lock())
			panel->ended();
	});
}

// The runner goes before the devices it uses, the hook hears false once both are released, and
// update() comes last because it reads isRunning().
void AcquisitionPanel::ended()
{
	runner_.reset();
	devices_.reset();
	if (hooks_.running)
		hooks_.running(false);
	update();
}

} // namespace viewer
