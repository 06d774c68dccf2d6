// The session stores that work the same everywhere, and the choice of the platform store.
#include "auth.h"

namespace trailvex {

MemoryStore::MemoryStore(std::optional<ordered_json> first) {
  if (first) value_ = std::make_shared<const ordered_json>(std::move(*first));
}

std::optional<ordered_json> MemoryStore::load() {
  std::shared_ptr<const ordered_json> held;
  {
    std::lock_guard lock(mutex_);
    held = value_;
  }
  if (!held || !usable_session(*held)) return std::nullopt;
  return *held;
}

void MemoryStore::save(const ordered_json& session) {
  auto fresh = std::make_shared<const ordered_json>(session);
  std::lock_guard lock(mutex_);
  value_ = std::move(fresh);
}

void MemoryStore::clear() {
  std::lock_guard lock(mutex_);
  value_.reset();
}

std::shared_ptr<SessionStore> credential_store() {
  if (WINDOWS) return std::make_shared<CredentialStore>();
  return std::make_shared<KeychainStore>();
}

}  // namespace trailvex
