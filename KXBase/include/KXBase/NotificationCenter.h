#pragma once

#include <KXBase/Export.h>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <string>

namespace KXBase {

/// One posted notification: a name, the object it is about and optional user information.
class KXBASE_EXPORT Notification
{
public:
	using UserInfo = std::map<std::string, std::any>;

	Notification(std::string name, std::any object, const void *objectIdentity, std::optional<UserInfo> userInfo)
		: name_(std::move(name)), object_(std::move(object)), objectIdentity_(objectIdentity),
		  userInfo_(std::move(userInfo))
	{
	}

	const std::string &name() const { return name_; }
	/// The object as posted (a std::shared_ptr<T> when posted with one), or nullptr.
	template<typename T>
	std::shared_ptr<T> object() const
	{
		if (auto *pointer = std::any_cast<std::shared_ptr<T>>(&object_))
			return *pointer;
		return nullptr;
	}
	const void *objectIdentity() const { return objectIdentity_; }
	const std::optional<UserInfo> &userInfo() const { return userInfo_; }
	/// The value under a user-information key, if it is there and of type T.
	template<typename T>
	const T *userInfoValue(const std::string &key) const
	{
		if (!userInfo_)
			return nullptr;
		auto it = userInfo_->find(key);
		return it == userInfo_->end() ? nullptr : std::any_cast<T>(&it->second);
	}

private:
	std::string name_;
	std::any object_;
	const void *objectIdentity_;
	std::optional<UserInfo> userInfo_;
};

/// Removes its observer when removed or destroyed.
class KXBASE_EXPORT ObserverToken
{
public:
	ObserverToken() = default;
	explicit ObserverToken(std::function<void()> remover) : remover_(std::move(remover)) {}
	~ObserverToken() { remove(); }
	ObserverToken(ObserverToken &&other) noexcept : remover_(std::exchange(other.remover_, nullptr)) {}
	ObserverToken &operator=(ObserverToken &&other) noexcept
	{
		if (this != &other) {
			remove();
			remover_ = std::exchange(other.remover_, nullptr);
		}
		return *this;
	}
	ObserverToken(const ObserverToken &) = delete;
	ObserverToken &operator=(const ObserverToken &) = delete;

	/// Thread-safe; an observer removed while a post runs is not called afterwards.
	void remove()
	{
		if (auto remover = std::exchange(remover_, nullptr))
			remover();
	}

private:
	std::function<void()> remover_;
};

/// Process-wide notifications, delivered on the main queue.
class KXBASE_EXPORT NotificationCenter
{
public:
	using Observer = std::function<void(const Notification &)>;

	static NotificationCenter &defaultCenter();

	/// Registers an observer of a name, for every sender (object nullptr) or only for posts whose
	/// object has that identity. It runs on the main thread. Thread-safe.
	[[nodiscard]] ObserverToken addObserver(std::string name, const void *object, Observer observer);

	/// Posts with an object of any shared type; observers get it back with object<T>(). On the
	/// main thread the matching observers run before this returns, in registration order; from
	/// another thread they run on the main queue.
	template<typename T>
	void post(std::string name, const std::shared_ptr<T> &object,
		  std::optional<Notification::UserInfo> userInfo = std::nullopt)
	{
		post(Notification(std::move(name), object ? std::any(object) : std::any(),
				  static_cast<const void *>(object.get()), std::move(userInfo)));
	}
	void post(std::string name, std::nullptr_t = nullptr,
		  std::optional<Notification::UserInfo> userInfo = std::nullopt)
	{
		post(Notification(std::move(name), std::any(), nullptr, std::move(userInfo)));
	}
	void post(const Notification &notification);

	NotificationCenter();
	~NotificationCenter();

private:
	class Private;
	std::shared_ptr<Private> d_;
};

} // namespace KXBase
