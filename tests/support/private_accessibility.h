#pragma once
// A private desktop session for accessibility tests: its own D-Bus session
// bus and the accessibility bus launcher on it. While it lives, this process
// and the children it starts talk only to them.
#include <memory>
#include <string>
#include <vector>

#include "support/desktop_harness.h"
#include "support/test_env.h"
#include "support/test_session.h"

namespace tov::test {

class PrivateAccessibilityBus {
 public:
  // Starts the session bus, then the launcher, and waits until the
  // accessibility bus answers; ok() tells whether it did.
  PrivateAccessibilityBus();
  ~PrivateAccessibilityBus();
  PrivateAccessibilityBus(const PrivateAccessibilityBus&) = delete;
  bool ok() const { return ok_; }
  const std::string& session_address() const { return address_; }

 private:
  TempDir dir_;
  std::string address_;
  std::unique_ptr<PrivateSessionBus> bus_;
  std::unique_ptr<Spawned> launcher_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  bool ok_ = false;
};

}  // namespace tov::test
