/*
 * Supplies the common part of a device: it keeps the connection and an error handler and takes its
 * name from the connection. The type, the active state, activation and deactivation end in
 * KX_FATAL, so a subclass has to override them before they are called.
 */
#include <KXDeviceKit/BaseDevice.h>

#include <KXBase/Fatal.h>

namespace KXDeviceKit {

BaseDevice::BaseDevice(ConnectionPtr connection) : connection_(std::move(connection)) {}

BaseDevice::~BaseDevice() = default;

/// The base form never fails and ignores the table.
std::shared_ptr<BaseDevice> BaseDevice::make(ConnectionPtr connection, const IdentificationInfo &)
{
	return std::make_shared<BaseDevice>(std::move(connection));
}

std::string BaseDevice::name() const { return connection_->name(); }

DeviceType BaseDevice::deviceType() const
{
	// There is no return statement after this, so the function depends on KX_FATAL not returning.
	KX_FATAL("deviceType", "`deviceType` must be overriden by subclasses");
}

bool BaseDevice::isActive() const { KX_FATAL("isActive", "`isActive` must be overriden by subclasses"); }

std::function<void()> BaseDevice::errorHandler() const { return errorHandler_; }

void BaseDevice::setErrorHandler(std::function<void()> handler) { errorHandler_ = std::move(handler); }

void BaseDevice::registerDescriptors() {}

void BaseDevice::activate(ActivationCompletion)
{
	KX_FATAL("activate(_:)", "`activate(_:)` must be overriden by subclasses");
}

void BaseDevice::deactivate(ActivationCompletion)
{
	KX_FATAL("deactivate(_:)", "`deactivate(_:)` must be overriden by subclasses");
}

} // namespace KXDeviceKit
