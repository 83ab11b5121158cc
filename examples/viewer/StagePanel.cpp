/*
 * Builds the GTK controls of the stage and turns presses into device actions. stageConnected()
 * takes a stage, loads its calibration, makes the panel its delegate and activates it; the
 * delegate callbacks then end in show(), which redraws from the stage's current attributes. Moves
 * in micrometres go through moveBy(), which converts them to steps, and on to moveDrive(), which
 * limits and sends them. isReady() guards each command, and targets_ remembers where a drive was
 * last sent until it gets there.
 */
#include "StagePanel.h"

#include <KXAcquisitionKit/StageCalibrationStore.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <variant>

namespace viewer {

using KXDeviceKit::QD640;
using KXDeviceKit::QD640Action;
using KXDeviceKit::QD640Attribute;
using KXDeviceKit::QD640Axis;
using KXDeviceKit::QD640Led;

namespace {

// The jog steps offered, in µm; the second is chosen at start.
constexpr double jogSteps[] = { 1, 10, 100, 1000, 5000 };
// Paired with jogSteps by index, so the two change together; the nullptr ends the list for GTK.
constexpr const char *jogStepNames[] = { "1 µm", "10 µm", "100 µm", "1 mm", "5 mm", nullptr };
// Steps of a z drive per press, and of an LED's level.
constexpr std::int64_t zPressSteps[] = { 100, 10 };
constexpr std::int64_t ledPressLevels = 10;

std::string micrometres(double value)
{
	char text[32];
	std::snprintf(text, sizeof text, "%.1f µm", value);
	return text;
}

GtkWidget *button(const char *label, std::function<void()> pressed)
{
	GtkWidget *widget = gtk_button_new_with_label(label);
	// The signal connection owns this heap copy: its destroy notify deletes it when the handler
	// goes, normally with the widget.
	auto *handler = new std::function<void()>(std::move(pressed));
	g_signal_connect_data(
		widget, "clicked", G_CALLBACK(+[](GtkButton *, gpointer data) { (*static_cast<std::function<void()> *>(data))(); }),
		handler, +[](gpointer data, GClosure *) { delete static_cast<std::function<void()> *>(data); },
		GConnectFlags(0));
	return widget;
}

GtkWidget *leftLabel(const char *text)
{
	GtkWidget *label = gtk_label_new(text);
	gtk_label_set_xalign(GTK_LABEL(label), 0);
	gtk_label_set_wrap(GTK_LABEL(label), TRUE);
	gtk_label_set_max_width_chars(GTK_LABEL(label), 36);
	return label;
}

} // namespace

/// Any thread.
std::pair<double, double> stageOffsetForPicture(const KXAcquisitionKit::CameraOrientation &orientation, double pictureX,
						double pictureY)
{
	// The picture is the stage mirrored, then upside down, then turned clockwise (y down: right
	// becomes down); undone in the opposite order.
	double x = pictureX, y = pictureY;
	// The remainder keeps its sign in C++, so the extra + 4 brings -1 to 3 turns. The pair is
	// built before tie assigns, so both halves use the old values: one turn takes (0, 10) back to
	// (10, 0).
	for (int turn = 0; turn < ((orientation.quarterTurns % 4) + 4) % 4; ++turn)
		std::tie(x, y) = std::pair{ y, -x };
	if (orientation.upsideDown)
		y = -y;
	if (orientation.mirrored)
		x = -x;
	return { x, y };
}

std::shared_ptr<StagePanel> StagePanel::make(Message say, Message warn)
{
	// Two steps, because build() calls weak_from_this(), which yields an empty pointer until a
	// shared_ptr owns the panel. The show() that follows greys the controls out until a stage is
	// there.
	std::shared_ptr<StagePanel> panel(new StagePanel(std::move(say), std::move(warn)));
	panel->build();
	panel->show();
	return panel;
}

StagePanel::StagePanel(Message say, Message warn) : say_(std::move(say)), warn_(std::move(warn)) {}

void StagePanel::build()
{
	root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
	reason_ = leftLabel("");
	gtk_widget_add_css_class(reason_, "dim-label");
	gtk_box_append(GTK_BOX(root_), reason_);
	controls_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
	gtk_box_append(GTK_BOX(root_), controls_);

	positionLabel_ = leftLabel("x –  y –");
	gtk_box_append(GTK_BOX(controls_), positionLabel_);

	// The jog cross with the step between its buttons.
	GtkWidget *grid = gtk_grid_new();
	gtk_grid_set_row_spacing(GTK_GRID(grid), 4);
	gtk_grid_set_column_spacing(GTK_GRID(grid), 4);
	// The buttons hold the panel weakly: they don't keep it alive, and a press after it is gone
	// does nothing.
	auto weak = weak_from_this();
	auto jogButton = [weak](const char *label, int x, int y) {
		return button(label, [weak, x, y] {
			if (auto panel = weak.lock())
				panel->jog(x, y);
		});
	};
	// Up is negative y: at the 100 µm step this press becomes moveBy(0, -100).
	gtk_grid_attach(GTK_GRID(grid), jogButton("↑", 0, -1), 1, 0, 1, 1);
	gtk_grid_attach(GTK_GRID(grid), jogButton("←", -1, 0), 0, 1, 1, 1);
	gtk_grid_attach(GTK_GRID(grid), jogButton("→", 1, 0), 2, 1, 1, 1);
	gtk_grid_attach(GTK_GRID(grid), jogButton("↓", 0, 1), 1, 2, 1, 1);
	stepChoice_ = gtk_drop_down_new_from_strings(jogStepNames);
	// Counted from zero, so this is 100 µm, the same entry stepMicrometres() falls back on.
	gtk_drop_down_set_selected(GTK_DROP_DOWN(stepChoice_), 2);
	gtk_widget_set_tooltip_text(stepChoice_, "The step of the jog buttons and the arrow keys");
	gtk_grid_attach(GTK_GRID(grid), stepChoice_, 1, 1, 1, 1);
	gtk_box_append(GTK_BOX(controls_), grid);

	// The coarse (lens) and fine (sens) z drives.
	zLabel_ = leftLabel("z –");
	gtk_box_append(GTK_BOX(controls_), zLabel_);
	GtkWidget *zRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
	const std::pair<const char *, QD640Axis> zDrives[] = { { "Coarse", QD640Axis::lens }, { "Fine", QD640Axis::sens } };
	for (std::size_t index = 0; index < 2; ++index) {
		const auto [name, axis] = zDrives[index];
		// Paired with zDrives by index: a press is 100 steps of the coarse drive, 10 of the fine
		// one.
		const std::int64_t steps = zPressSteps[index];
		gtk_box_append(GTK_BOX(zRow), gtk_label_new(name));
		for (const int direction : { +1, -1 })
			gtk_box_append(GTK_BOX(zRow), button(direction > 0 ? "▲" : "▼", [weak, axis, steps, direction] {
					       if (auto panel = weak.lock())
						       panel->moveDrive(axis, direction * steps);
				       }));
	}
	gtk_box_append(GTK_BOX(controls_), zRow);

	// The three LEDs' levels.
	ledLabel_ = leftLabel("LEDs –");
	gtk_box_append(GTK_BOX(controls_), ledLabel_);
	GtkWidget *ledRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
	for (const QD640Led led : KXDeviceKit::allQD640Leds) {
		gtk_box_append(GTK_BOX(ledRow), gtk_label_new(std::string(KXDeviceKit::toString(led)).c_str()));
		for (const int direction : { -1, +1 })
			gtk_box_append(GTK_BOX(ledRow), button(direction > 0 ? "+" : "−", [weak, led, direction] {
					       if (auto panel = weak.lock())
						       panel->stepLed(led, direction);
				       }));
	}
	gtk_box_append(GTK_BOX(controls_), ledRow);

	// The sample tray.
	GtkWidget *trayRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
	trayLabel_ = leftLabel("Tray –");
	gtk_widget_set_hexpand(trayLabel_, TRUE);
	gtk_box_append(GTK_BOX(trayRow), trayLabel_);
	for (const bool eject : { true, false })
		gtk_box_append(GTK_BOX(trayRow), button(eject ? "Eject" : "Close", [weak, eject] {
				       // The other buttons reach methods that test isReady() themselves. This one
				       // uses stage_ directly, so it tests here, which also rules out a null
				       // stage_.
				       if (auto panel = weak.lock(); panel && panel->isReady())
					       panel->stage_->performAction(eject ? QD640Action::ejectTray() : QD640Action::closeTray());
			       }));
	gtk_box_append(GTK_BOX(controls_), trayRow);
}

void StagePanel::stageConnected(const KXDeviceKit::QD640Ptr &stage)
{
	// One stage at a time: another that connects while this one is held is ignored.
	if (stage_)
		return;
	stage_ = stage;
	targets_.clear();
	// Set before activate() below, so that the outcome can reach deviceDidActivate().
	stage_->setDelegate(weak_from_this());
	// The calibration stored for this stage; without one, a micrometre a step, said so.
	calibration_ = {};
	// These defaults stay when there is no store file, when reading it fails, or when it holds
	// nothing for this serial number.
	calibrationNote_ = "uncalibrated: 1 µm a step assumed";
	if (const auto file = KXAcquisitionKit::StageCalibrationStore::defaultFile()) {
		const auto stored = KXAcquisitionKit::StageCalibrationStore(*file).calibration(stage_->serialNumber());
		// Two layers: the outer result is a failed read, which is warned about; an empty optional
		// inside it means no calibration for this stage, which the note already tells.
		if (!stored)
			warn_("the stage calibration cannot be read: " + stored.error());
		else if (*stored) {
			calibration_ = **stored;
			calibrationNote_ = "calibrated";
		}
	}
	say_("stage " + stage_->name() + " " + stage_->serialNumber() + " connected");
	stage_->activate();
	show();
}

void StagePanel::stageDisconnected(const KXDeviceKit::BaseDevicePtr &device)
{
	// Compared by identity, since the device that left may not be the one held here.
	if (!stage_ || device.get() != stage_.get())
		return;
	stage_.reset();
	targets_.clear();
	warn_("stage disconnected");
	show();
}

bool StagePanel::isReady() const
{
	// An empty busy_ means idle, so the stage must be present, active and not claimed by anything
	// else.
	return stage_ && stage_->isActive() && busy_.empty();
}

void StagePanel::setBusy(const std::string &reason)
{
	// The text is flag and message in one: isReady() tests it for empty, show() displays it.
	busy_ = reason;
	// The acquisition was the stage's delegate while it ran: this panel follows it again.
	if (busy_.empty() && stage_)
		stage_->setDelegate(weak_from_this());
	show();
}

void StagePanel::deviceDidActivate(QD640 &, bool success)
{
	if (success)
		say_("stage active");
	else
		warn_("stage activation failed");
	show();
}

void StagePanel::deviceDidDeactivate(QD640 &, bool)
{
	show();
}

void StagePanel::deviceDidUpdate(QD640 &, QD640Attribute attribute)
{
	// A drive that got where it was sent takes the next jog from where it is.
	if (attribute.kind() == QD640Attribute::Kind::position && attribute.axis()) {
		const auto target = targets_.find(*attribute.axis());
		// number() may be empty, and an empty optional equals no target, so an unreadable position
		// leaves the target in place, as does one still on the way.
		if (target != targets_.end() && number(attribute) == target->second)
			targets_.erase(target);
	}
	show();
}

std::optional<std::int64_t> StagePanel::number(const QD640Attribute &attribute) const
{
	// No stage, an attribute without a value and a value that is not an integer all come back
	// empty, so callers need one test.
	if (!stage_)
		return std::nullopt;
	const auto value = stage_->attributeValue(attribute);
	if (!value)
		return std::nullopt;
	if (const auto *integer = std::get_if<std::int64_t>(&*value))
		return *integer;
	return std::nullopt;
}

std::optional<std::pair<double, double>> StagePanel::position() const
{
	const auto x = number(QD640Attribute::position(QD640Axis::x));
	const auto y = number(QD640Attribute::position(QD640Axis::y));
	// Both axes or nothing: a position with one coordinate unknown, or not convertible by the
	// calibration, is not reported.
	if (!x || !y)
		return std::nullopt;
	const auto xMicrometres = calibration_.micrometres(QD640Axis::x, *x);
	const auto yMicrometres = calibration_.micrometres(QD640Axis::y, *y);
	if (!xMicrometres || !yMicrometres)
		return std::nullopt;
	return std::pair{ *xMicrometres, *yMicrometres };
}

void StagePanel::show()
{
	const bool ready = isReady();
	gtk_widget_set_sensitive(controls_, ready);
	// The first obstacle wins: no stage, then inactive, then busy. An empty reason therefore means
	// stage_ is set, which the text below relies on to read its serial number.
	const std::string reason = !stage_		 ? "No stage controller connected"
				   : !stage_->isActive() ? "The stage is not active yet"
							 : busy_;
	gtk_label_set_text(GTK_LABEL(reason_),
			   reason.empty() ? ("Stage " + stage_->serialNumber() + ", " + calibrationNote_).c_str()
					  : reason.c_str());
	// A null text removes the tooltip.
	gtk_widget_set_tooltip_text(controls_, reason.empty() ? nullptr : reason.c_str());
	// Being busy does not lead here: the controls are greyed out, but the readings go on following
	// the stage.
	if (!stage_ || !stage_->isActive()) {
		// Nothing of a stage that is gone stays on screen.
		gtk_label_set_text(GTK_LABEL(positionLabel_), "x –  y –");
		gtk_label_set_text(GTK_LABEL(zLabel_), "z –");
		gtk_label_set_text(GTK_LABEL(ledLabel_), "LEDs –");
		gtk_label_set_text(GTK_LABEL(trayLabel_), "Tray –");
		return;
	}
	if (const auto at = position())
		gtk_label_set_text(GTK_LABEL(positionLabel_),
				   ("x " + micrometres(at->first) + "  y " + micrometres(at->second)).c_str());
	std::string z = "z";
	for (const auto &[name, axis] : { std::pair{ "coarse", QD640Axis::lens }, std::pair{ "fine", QD640Axis::sens } }) {
		const auto steps = number(QD640Attribute::position(axis));
		// Falls back in turn: micrometres where the calibration covers the axis, raw steps such as
		// "250 steps" where it does not, a dash where no position is known.
		const auto inMicrometres = steps ? calibration_.micrometres(axis, *steps) : std::nullopt;
		z += std::string(" ") + name + " " +
		     (inMicrometres ? micrometres(*inMicrometres) : steps ? std::to_string(*steps) + " steps"
									  : "–");
	}
	gtk_label_set_text(GTK_LABEL(zLabel_), z.c_str());
	std::string leds = "LEDs";
	for (const QD640Led led : KXDeviceKit::allQD640Leds) {
		const auto level = number(QD640Attribute::ledLevel(led));
		leds += " " + std::string(KXDeviceKit::toString(led)) + " " + (level ? std::to_string(*level) : "–");
	}
	gtk_label_set_text(GTK_LABEL(ledLabel_), leds.c_str());
	const auto tray = stage_->attributeValue(QD640Attribute::trayState());
	const auto *trayState = tray ? std::get_if<KXDeviceKit::QD640TrayState>(&*tray) : nullptr;
	gtk_label_set_text(GTK_LABEL(trayLabel_),
			   ("Tray " + (trayState ? std::string(KXDeviceKit::toString(*trayState)) : std::string("–"))).c_str());
}

double StagePanel::stepMicrometres() const
{
	const guint chosen = gtk_drop_down_get_selected(GTK_DROP_DOWN(stepChoice_));
	// With nothing selected GTK returns its largest guint as the index, which fails the range test
	// and gives 100 µm.
	return chosen < std::size(jogSteps) ? jogSteps[chosen] : jogSteps[2];
}

void StagePanel::jog(int x, int y)
{
	moveBy(x * stepMicrometres(), y * stepMicrometres());
}

bool StagePanel::moveBy(double x, double y)
{
	// The result tells whether the request was accepted, not whether a drive moves: an axis with
	// no distance or no calibration is skipped and the answer is still true.
	if (!isReady())
		return false;
	for (const auto &[axis, micrometres] : { std::pair{ QD640Axis::x, x }, std::pair{ QD640Axis::y, y } }) {
		const auto perStep = calibration_.micrometresPerStep(axis);
		if (micrometres == 0 || !perStep)
			continue;
		// At 0.5 µm a step, 100 µm becomes 200 steps. Less than half a step rounds to 0, which
		// moveDrive() drops.
		moveDrive(axis, std::llround(micrometres / *perStep));
	}
	return true;
}

void StagePanel::moveDrive(QD640Axis axis, std::int64_t steps)
{
	if (!isReady() || steps == 0)
		return;
	const auto target = targets_.find(axis);
	// Counts from the pending target, if there is one, so that quick presses add up: from 1000,
	// two presses of 200 go to 1200 and then 1400, even if the drive has barely left 1000.
	const auto from = target != targets_.end() ? std::optional(target->second) : number(QD640Attribute::position(axis));
	if (!from)
		return;
	std::int64_t to = *from + steps;
	// Within the drive's travel, where the controller says what it is.
	if (const auto low = number(QD640Attribute::minPosition(axis)))
		to = std::max(to, *low);
	if (const auto high = number(QD640Attribute::maxPosition(axis)))
		to = std::min(to, *high);
	// Stored after the limits are applied. With a maximum of 5000, 200 steps from 4900 are kept as
	// 5000, so further presses don't pile up beyond the end, and deviceDidUpdate() can match the
	// position exactly.
	targets_[axis] = to;
	stage_->performAction(QD640Action::setPosition(axis, to));
	std::printf("viewer: stage %s to %lld\n", std::string(KXDeviceKit::toString(axis)).c_str(), (long long)to);
	// Piped output is usually held back in a block buffer; flushing lets a reader see the move at
	// once.
	std::fflush(stdout);
}

void StagePanel::stepLed(QD640Led led, int direction)
{
	// number() copes with a missing stage, so it may run before the isReady() test.
	const auto level = number(QD640Attribute::ledLevel(led));
	if (!isReady() || !level)
		return;
	// Counts from the level the stage reports, with no pending target as in moveDrive(). From 4, a
	// press of − gives max(0, 4 − 10) = 0; the upper limit applies just where the stage reports
	// one.
	std::int64_t to = std::max<std::int64_t>(0, *level + direction * ledPressLevels);
	if (const auto high = number(QD640Attribute::maxLedLevel(led)))
		to = std::min(to, *high);
	stage_->performAction(QD640Action::setLedLevel(led, to));
}

} // namespace viewer
