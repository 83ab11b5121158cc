#pragma once

#include <KXAcquisitionKit/StageCalibration.h>
#include <KXDeviceKit/QD640.h>
#include <KXDeviceKit/QD640Delegate.h>

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace viewer {

/// Where the stage must go, in µm along its x and y, for the point a picture offset (µm, the
/// picture's x to the right and y down) shows to come to the picture's centre, given how the
/// camera lies on the stage. Any thread.
std::pair<double, double> stageOffsetForPicture(const KXAcquisitionKit::CameraOrientation &orientation, double pictureX,
						double pictureY);

/// The stage controller's panel: x and y in µm from the stage's calibration, jog buttons (and
/// the arrow keys, through jog()) by a chosen step, the coarse and fine z drives, the three
/// LEDs and the tray. Everything is disabled, with the reason shown, while no stage is active.
/// Main thread.
class StagePanel : public KXDeviceKit::QD640Delegate, public std::enable_shared_from_this<StagePanel>
{
public:
	/// say tells of the stage's arrival and activation; warn of a failure.
	using Message = std::function<void(const std::string &)>;

	static std::shared_ptr<StagePanel> make(Message say, Message warn);

	GtkWidget *widget() const { return root_; }
	/// The stage that arrived (it is activated here), or the one that left.
	void stageConnected(const KXDeviceKit::QD640Ptr &stage);
	void stageDisconnected(const KXDeviceKit::BaseDevicePtr &device);
	/// Active and not busy.
	bool isReady() const;
	/// Holds the panel while something else drives the stage, with the reason shown; an empty
	/// reason gives it back.
	void setBusy(const std::string &reason);
	/// Moves by the chosen step, in steps of (-1, 0, 1) along the stage's x and y.
	void jog(int x, int y);
	/// Moves by µm along the stage's x and y from where it is going; false while not ready.
	bool moveBy(double x, double y);
	const KXAcquisitionKit::StageCalibration &calibration() const { return calibration_; }
	/// The stage, active or not, while connected.
	const KXDeviceKit::QD640Ptr &stage() const { return stage_; }
	/// The x and y in µm, if known.
	std::optional<std::pair<double, double>> position() const;

	void deviceDidActivate(KXDeviceKit::QD640 &, bool success) override;
	void deviceDidDeactivate(KXDeviceKit::QD640 &, bool) override;
	void deviceDidUpdate(KXDeviceKit::QD640 &, KXDeviceKit::QD640::Attribute attribute) override;

private:
	StagePanel(Message say, Message warn);
	void build();
	void show();
	void moveDrive(KXDeviceKit::QD640Axis axis, std::int64_t steps);
	void stepLed(KXDeviceKit::QD640Led led, int direction);
	std::optional<std::int64_t> number(const KXDeviceKit::QD640Attribute &attribute) const;
	double stepMicrometres() const;

	Message say_, warn_;
	KXDeviceKit::QD640Ptr stage_;
	KXAcquisitionKit::StageCalibration calibration_;
	std::string calibrationNote_;
	std::string busy_;
	/// Where each drive was last sent, until it gets there: jogs pressed in quick succession add up.
	std::map<KXDeviceKit::QD640Axis, std::int64_t> targets_;

	GtkWidget *root_ = nullptr;
	GtkWidget *reason_ = nullptr;
	GtkWidget *controls_ = nullptr;
	GtkWidget *positionLabel_ = nullptr;
	GtkWidget *zLabel_ = nullptr;
	GtkWidget *ledLabel_ = nullptr;
	GtkWidget *trayLabel_ = nullptr;
	GtkWidget *stepChoice_ = nullptr;
};

} // namespace viewer
