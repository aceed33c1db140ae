// Shared state objects of the running application, one per type. Start-up registers each type
// once; command bodies, handlers and workers look them up by type for the rest of the process.
// Registering a type twice, or looking up a type that was never registered, is a programming
// error and ends the process.
//
//   registry.manage(std::make_shared<terminal::session::Host>(16));
//   auto& host = registry.get<terminal::session::Host>();
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

#include "core/result.h"

namespace platform {

class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    QS_CHECK(value != nullptr, "a state object must exist");
    std::unique_lock lock(mutex_);
    const bool inserted = objects_.try_emplace(typeid(T), std::move(value)).second;
    QS_CHECK(inserted, "a state object type was registered twice");
  }

  template <class T>
  T& get() const {
    T* found = try_get<T>();
    QS_CHECK(found != nullptr, "a state object was looked up before it was registered");
    return *found;
  }

  template <class T>
  T* try_get() const {
    std::shared_lock lock(mutex_);
    auto it = objects_.find(typeid(T));
    return it == objects_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  template <class T>
  std::shared_ptr<T> shared() const {
    std::shared_lock lock(mutex_);
    auto it = objects_.find(typeid(T));
    QS_CHECK(it != objects_.end(), "a state object was looked up before it was registered");
    return std::static_pointer_cast<T>(it->second);
  }

  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return objects_.size();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace platform
