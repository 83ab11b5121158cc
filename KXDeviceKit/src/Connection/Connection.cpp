#include <KXDeviceKit/Connection.h>

#include <KXBase/MainQueue.h>
#include <KXBase/Semaphore.h>
#include <KXBase/SerialQueue.h>
#include <KXBase/UUID.h>
#include <KXSerial/SerialRequest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace KXDeviceKit {

using KXBase::Failure;
using KXBase::MainQueue;
using KXBase::UUID;
using KXSerial::SerialPort;
using KXSerial::SerialRequestPtr;

namespace {

/// One outstanding exchange; lives on the request queue only.
struct Request {
	std::size_t count;
	std::vector<Data> dataArray;
	Connection::Resolve resolve;
	Connection::ListCompletion completionHandler;
};

void completeLater(Connection::ListCompletion completion, KXBase::Result<std::vector<Data>, Connection::RequestError> result)
{
	MainQueue::async([completion = std::move(completion), result = std::move(result)] { completion(result); });
}

} // namespace

class Connection::Private : public KXSerial::SerialPortDelegate
{
public:
	explicit Private(KXSerial::SerialPortPtr port) : serialPort(std::move(port)) {}

	void serialPortWasOpened(SerialPort &) override { finishOpen(true); }
	void serialPortDidEncounterError(SerialPort &, const KXSerial::SerialPortError &) override { finishOpen(false); }
	void serialPortWasClosed(SerialPort &) override
	{
		if (closeHandler)
			closeHandler();
	}
	void serialPortWasRemovedFromSystem(SerialPort &) override
	{
		if (removalHandler)
			removalHandler();
	}
	void serialPortDidReceiveData(SerialPort &, const Data &data) override
	{
		if (receivedDataHandler)
			receivedDataHandler(data);
	}
	void serialPortDidReceivePacket(SerialPort &, const Data &packet, const PacketDescriptorPtr &descriptor) override
	{
		auto it = descriptorHandlers.find(descriptor);
		if (it == descriptorHandlers.end())
			return;
		// Copied: the handler may replace or remove itself.
		auto handler = it->second;
		handler(packet);
	}
	void serialPortDidReceiveResponse(SerialPort &, const Data &answer, const SerialRequestPtr &request) override
	{
		const auto *uuid = std::any_cast<UUID>(&request->userInfo());
		if (!uuid)
			return;
		requestQueue.async([this, uuid = *uuid, answer] { handleResponse(uuid, answer); });
	}
	void serialPortRequestDidTimeout(SerialPort &, const SerialRequestPtr &request) override
	{
		const auto *uuid = std::any_cast<UUID>(&request->userInfo());
		if (!uuid)
			return;
		requestQueue.async([this, uuid = *uuid] { handleTimeout(uuid); });
	}

	/// Takes the pending open completion, if an open is pending, atomically.
	std::function<void(bool)> takeOpenCompletion()
	{
		std::lock_guard lock(openMutex);
		if (!isOpenning || !openCompletionHandler)
			return nullptr;
		isOpenning = false;
		return std::exchange(openCompletionHandler, nullptr);
	}

	void finishOpen(bool opened)
	{
		if (auto completion = takeOpenCompletion())
			completion(opened);
	}

	/// Request queue: hands every packet to the port, then records the exchange.
	void runWorker(std::vector<Data> dataArray, const PacketDescriptorPtr &descriptor, Resolve resolve,
		       ListCompletion completion)
	{
		const UUID uuid;
		Request request{ dataArray.size(), {}, std::move(resolve), std::move(completion) };
		for (auto &data : dataArray) {
			auto serialRequest = KXSerial::SerialRequest::make(std::move(data), uuid, answerTimeout, descriptor);
			std::this_thread::sleep_for(std::chrono::duration<double>(pauseBeforePacket));
			if (!serialPort->send(std::move(serialRequest))) {
				completeLater(std::move(request.completionHandler), Failure(RequestError::serialPortClosed));
				return;
			}
		}
		queuedRequests.emplace(uuid, std::move(request));
	}

	/// Request queue.
	void handleResponse(const UUID &uuid, const Data &answer)
	{
		auto it = queuedRequests.find(uuid);
		if (it == queuedRequests.end())
			return;
		Request &request = it->second;
		if (request.resolve) {
			auto resolved = request.resolve(answer);
			if (!resolved) {
				auto completion = std::move(request.completionHandler);
				queuedRequests.erase(it);
				completeLater(std::move(completion), Failure(RequestError::corruptedData));
				return;
			}
			request.dataArray.push_back(std::move(*resolved));
		} else {
			request.dataArray.push_back(answer);
		}
		if (request.dataArray.size() == request.count) {
			auto finished = std::move(request);
			queuedRequests.erase(it);
			completeLater(std::move(finished.completionHandler), std::move(finished.dataArray));
		}
	}

	/// Request queue: the first time-out ends the whole exchange.
	void handleTimeout(const UUID &uuid)
	{
		auto it = queuedRequests.find(uuid);
		if (it == queuedRequests.end())
			return;
		auto completion = std::move(it->second.completionHandler);
		queuedRequests.erase(it);
		completeLater(std::move(completion), Failure(RequestError::requestTimeout));
	}

	const KXSerial::SerialPortPtr serialPort;
	std::map<PacketDescriptorPtr, PacketHandler> descriptorHandlers;

	std::mutex openMutex;
	std::function<void(bool)> openCompletionHandler;
	bool isOpenning = false;

	std::function<void()> removalHandler;
	std::function<void()> closeHandler;
	PacketHandler receivedDataHandler;

	// Touched only on requestQueue.
	std::unordered_map<UUID, Request> queuedRequests;
	// Declared last so it is destroyed first: its blocks finish while the state above still exists.
	KXBase::SerialQueue requestQueue{ "com.corvane.Connection.requestQueue" };
};

/// Main thread. Applies 115200 baud, 2 stop bits, no parity; does not open the port.
std::shared_ptr<Connection> Connection::make(KXSerial::SerialPortPtr serialPort)
{
	return std::shared_ptr<Connection>(new Connection(std::move(serialPort)));
}

Connection::Connection(KXSerial::SerialPortPtr serialPort) : d_(std::make_shared<Private>(std::move(serialPort)))
{
	d_->serialPort->setBaudRate(baudRate);
	d_->serialPort->setNumberOfStopBits(stopBits);
	d_->serialPort->setParity(KXSerial::Parity::None);
	d_->serialPort->setDelegate(d_);
}

Connection::~Connection() = default;

const KXSerial::SerialPortPtr &Connection::serialPort() const { return d_->serialPort; }

std::string Connection::name() const { return d_->serialPort->name(); }

std::string Connection::description() const { return "KXDeviceKit.Connection"; }

/// Thread-safe.
bool Connection::isOpen() const { return d_->serialPort->isOpen(); }

/// Thread-safe.
bool Connection::isOpenning() const
{
	std::lock_guard lock(d_->openMutex);
	return d_->isOpenning;
}

/// Main thread. Asks the port to open and reports its open state right afterwards.
bool Connection::open()
{
	KX_ASSERT_MAIN_THREAD();
	d_->serialPort->open();
	return d_->serialPort->isOpen();
}

/// Main thread. The completion runs at once when an open is pending (false) or the port is open
/// (true); otherwise on the main thread when the port reports the outcome.
void Connection::open(std::function<void(bool)> completion)
{
	KX_ASSERT_MAIN_THREAD();
	{
		std::unique_lock lock(d_->openMutex);
		if (d_->isOpenning) {
			lock.unlock();
			completion(false);
			return;
		}
		if (d_->serialPort->isOpen()) {
			lock.unlock();
			completion(true);
			return;
		}
		d_->isOpenning = true;
		d_->openCompletionHandler = std::move(completion);
	}
	d_->serialPort->open();
}

/// Any thread but the main thread, whose events it waits for: blocks until the port opened or
/// failed.
bool Connection::openUntilDone()
{
	if (MainQueue::isCurrentThread())
		KX_FATAL("openUntilDone()", "would wait for ever on the main thread, which delivers the port's "
					    "events; call it on another thread or use open(_:)");
	auto semaphore = std::make_shared<KXBase::Semaphore>();
	auto result = std::make_shared<bool>(false);
	{
		std::lock_guard lock(d_->openMutex);
		if (d_->isOpenning) {
			return false;
		}
		if (d_->serialPort->isOpen())
			return true;
		d_->isOpenning = true;
		d_->openCompletionHandler = [semaphore, result](bool opened) {
			*result = opened;
			semaphore->signal();
		};
	}
	// The port is a main-thread object: it opens there, and reports there.
	MainQueue::async([port = d_->serialPort] { port->open(); });
	semaphore->wait();
	return *result;
}

/// Main thread. Drops the queued requests, whose completions are then never called, and closes.
void Connection::close()
{
	KX_ASSERT_MAIN_THREAD();
	d_->serialPort->cancelAllQueuedRequests();
	d_->serialPort->close();
}

/// Thread-safe. The port stays open.
void Connection::cancelAllRequests() { d_->serialPort->cancelAllQueuedRequests(); }

/// Thread-safe. Writes only while the port is open.
bool Connection::sendData(const Data &data)
{
	if (!d_->serialPort->isOpen())
		return false;
	return d_->serialPort->send(data);
}

/// Any thread. Returns at once; the completion runs once, on the main queue, with one answer per
/// packet or the first error, unless close() or cancelAllRequests() drops the exchange.
void Connection::sendRequest(std::vector<Data> dataArray, PacketDescriptorPtr descriptor, Resolve resolve,
			     ListCompletion completion)
{
	if (dataArray.empty())
		KX_FATAL("sendRequest(_:descriptor:resolve:_:)", "`dataArray` cannot be empty");
	if (!d_->serialPort->isOpen()) {
		completeLater(std::move(completion), Failure(RequestError::serialPortClosed));
		return;
	}
	d_->requestQueue.async([d = d_.get(), dataArray = std::move(dataArray), descriptor = std::move(descriptor),
				resolve = std::move(resolve), completion = std::move(completion)]() mutable {
		d->runWorker(std::move(dataArray), descriptor, std::move(resolve), std::move(completion));
	});
}

/// Any thread. The one-packet form: the completion gets the answer itself.
void Connection::sendRequest(Data data, PacketDescriptorPtr descriptor, Resolve resolve, Completion completion)
{
	std::vector<Data> dataArray;
	dataArray.push_back(std::move(data));
	sendRequest(std::move(dataArray), std::move(descriptor), std::move(resolve),
		    [completion = std::move(completion)](KXBase::Result<std::vector<Data>, RequestError> result) {
			    if (!result)
				    completion(Failure(result.error()));
			    else
				    completion(std::move(result->front()));
		    });
}

/// Main thread. Replaces any handler stored under the same descriptor.
void Connection::addDescriptor(PacketDescriptorPtr descriptor, PacketHandler handler)
{
	KX_ASSERT_MAIN_THREAD();
	d_->descriptorHandlers[descriptor] = std::move(handler);
	d_->serialPort->startListening(std::move(descriptor));
}

/// Main thread. A descriptor that was never added is not passed on to the port.
void Connection::removeDescriptor(const PacketDescriptorPtr &descriptor)
{
	KX_ASSERT_MAIN_THREAD();
	if (d_->descriptorHandlers.erase(descriptor) == 0)
		return;
	d_->serialPort->stopListening(descriptor);
}

/// Main thread. Stops every descriptor the port listens for; the handlers stay stored.
void Connection::removeAllDescriptors()
{
	KX_ASSERT_MAIN_THREAD();
	for (const auto &descriptor : d_->serialPort->packetDescriptors())
		d_->serialPort->stopListening(descriptor);
}

std::vector<PacketDescriptorPtr> Connection::descriptors() const { return d_->serialPort->packetDescriptors(); }

std::function<void()> Connection::removalHandler() const { return d_->removalHandler; }
void Connection::setRemovalHandler(std::function<void()> handler) { d_->removalHandler = std::move(handler); }
std::function<void()> Connection::closeHandler() const { return d_->closeHandler; }
void Connection::setCloseHandler(std::function<void()> handler) { d_->closeHandler = std::move(handler); }
Connection::PacketHandler Connection::receivedDataHandler() const { return d_->receivedDataHandler; }
void Connection::setReceivedDataHandler(PacketHandler handler) { d_->receivedDataHandler = std::move(handler); }

const char *toString(Connection::RequestError error)
{
	switch (error) {
	case Connection::RequestError::serialPortClosed:
		return "serialPortClosed";
	case Connection::RequestError::corruptedData:
		return "corruptedData";
	case Connection::RequestError::requestTimeout:
		return "requestTimeout";
	}
	return "unknown";
}

} // namespace KXDeviceKit
