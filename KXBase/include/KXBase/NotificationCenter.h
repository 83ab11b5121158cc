#pragma once

#include <KXBase/Export.h>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace KXBase {

/// One posted notification: a name, the object it is about and optional user information.
class KXBASE_EXPORT Notification
{
public:
	using UserInfo = std::map<std::string, std::any>;

	/// Without an object.
	explicit Notification(std::string name, std::optional<UserInfo> userInfo = std::nullopt)
		: name_(std::move(name)), userInfo_(std::move(userInfo))
	{
	}
	/// About an object, which is kept as the class it really is (its dynamic type, for a
	/// polymorphic class), so that object<T>() finds it as that class or any public base of it.
	template<typename T>
	Notification(std::string name, const std::shared_ptr<T> &object, std::optional<UserInfo> userInfo = std::nullopt)
		: name_(std::move(name)), objectIdentity_(static_cast<const void *>(object.get())),
		  userInfo_(std::move(userInfo))
	{
		if (!object)
			return;
		using Plain = std::remove_cv_t<T>;
		auto *pointer = const_cast<Plain *>(object.get());
		if constexpr (std::is_polymorphic_v<Plain>) {
			object_ = std::shared_ptr<void>(object, dynamic_cast<void *>(pointer));
			objectType_ = &typeid(*pointer);
		} else {
			object_ = std::shared_ptr<void>(object, pointer);
			objectType_ = &typeid(Plain);
		}
		objectIsConst_ = std::is_const_v<T>;
	}

	const std::string &name() const { return name_; }
	/// The object as a T, when it is one: its own class or any public, unambiguous base of it,
	/// whatever static type it was posted with; otherwise nullptr. An object posted as const
	/// comes back only as const.
	template<typename T>
	std::shared_ptr<T> object() const
	{
		if (!object_ || (objectIsConst_ && !std::is_const_v<T>))
			return nullptr;
		void *pointer = objectAs(typeid(std::remove_cv_t<T>));
		return pointer ? std::shared_ptr<T>(object_, static_cast<T *>(pointer)) : nullptr;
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
	/// The address of the object's subobject of the wanted class, or nullptr when it has none.
	void *objectAs(const std::type_info &wanted) const;

	std::string name_;
	/// The whole object (the most derived one), and its class.
	std::shared_ptr<void> object_;
	const std::type_info *objectType_ = nullptr;
	bool objectIsConst_ = false;
	const void *objectIdentity_ = nullptr;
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

	/// Posts with an object of any shared type; observers get it back with object<T>() as its own
	/// class or any base of it. On the
	/// main thread the matching observers run before this returns, in registration order; from
	/// another thread they run on the main queue.
	template<typename T>
	void post(std::string name, const std::shared_ptr<T> &object,
		  std::optional<Notification::UserInfo> userInfo = std::nullopt)
	{
		post(Notification(std::move(name), object, std::move(userInfo)));
	}
	void post(std::string name, std::nullptr_t = nullptr,
		  std::optional<Notification::UserInfo> userInfo = std::nullopt)
	{
		post(Notification(std::move(name), std::move(userInfo)));
	}
	void post(const Notification &notification);

	NotificationCenter();
	~NotificationCenter();

private:
	class Private;
	std::shared_ptr<Private> d_;
};

} // namespace KXBase
