#include <KXBase/NotificationCenter.h>

#include <KXBase/MainQueue.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace KXBase {

namespace {

struct Registration {
	std::uint64_t id;
	std::string name;
	const void *object;
	std::shared_ptr<NotificationCenter::Observer> observer;
	// Cleared on removal, so a post that already took its snapshot skips the observer.
	std::shared_ptr<std::atomic<bool>> active;
};

} // namespace

class NotificationCenter::Private
{
public:
	void deliver(const Notification &notification)
	{
		std::vector<Registration> matching;
		{
			std::lock_guard lock(mutex);
			for (const auto &registration : registrations) {
				if (registration.name == notification.name() &&
				    (!registration.object || registration.object == notification.objectIdentity()))
					matching.push_back(registration);
			}
		}
		for (const auto &registration : matching) {
			if (registration.active->load())
				(*registration.observer)(notification);
		}
	}

	void remove(std::uint64_t id)
	{
		std::lock_guard lock(mutex);
		std::erase_if(registrations, [id](const Registration &registration) {
			if (registration.id != id)
				return false;
			registration.active->store(false);
			return true;
		});
	}

	std::mutex mutex;
	std::vector<Registration> registrations;
	std::uint64_t nextID = 1;
};

/// Any thread. Finds the subobject the way a catch clause finds the class it catches in a thrown
/// object of the dynamic type: the runtime's own matching (a member of std::type_info in the
/// GNU C++ library) covers every public, unambiguous base, virtual ones included.
void *Notification::objectAs(const std::type_info &wanted) const
{
	void *pointer = object_.get();
	if (*objectType_ == wanted)
		return pointer;
	return wanted.__do_catch(objectType_, &pointer, 1) ? pointer : nullptr;
}

NotificationCenter::NotificationCenter() : d_(std::make_shared<Private>()) {}

NotificationCenter::~NotificationCenter() = default;

/// Lives for the process.
NotificationCenter &NotificationCenter::defaultCenter()
{
	static auto *center = new NotificationCenter;
	return *center;
}

/// Thread-safe.
ObserverToken NotificationCenter::addObserver(std::string name, const void *object, Observer observer)
{
	std::lock_guard lock(d_->mutex);
	const auto id = d_->nextID++;
	d_->registrations.push_back({ id, std::move(name), object,
				      std::make_shared<Observer>(std::move(observer)),
				      std::make_shared<std::atomic<bool>>(true) });
	return ObserverToken([weak = std::weak_ptr<Private>(d_), id] {
		if (auto d = weak.lock())
			d->remove(id);
	});
}

/// Thread-safe: synchronous on the main thread, deferred to the main queue elsewhere.
void NotificationCenter::post(const Notification &notification)
{
	if (MainQueue::isCurrentThread()) {
		d_->deliver(notification);
		return;
	}
	MainQueue::async([weak = std::weak_ptr<Private>(d_), notification] {
		if (auto d = weak.lock())
			d->deliver(notification);
	});
}

} // namespace KXBase
