// Test support: temporary directories and scoped environment changes.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "platform/platform.h"

namespace vorna::testing {

// A fresh directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = "vorna-test-";
      for (int i = 0; i < 8; ++i) name += kLetters[rd() % (sizeof kLetters - 1)];
      std::error_code ec;
      if (std::filesystem::create_directory(base / name, ec)) {
        path_ = (base / name).string();
        // Owner-only, as the agent's own directories are; the agent checks that.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        return;
      }
    }
    throw std::runtime_error("cannot create a temporary directory in " + base.string());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path/rel with the platform's separators.
  std::string operator/(const std::string& rel) const { return platform::joinPath(path_, rel); }

 private:
  std::string path_;
};

// Sets or unsets environment variables for the life of the object and restores them after.
// Tests that use it must not run other threads that read the environment.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        platform::setEnv(name, *old);
      } else {
        platform::unsetEnv(name);
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value) {
    remember(name);
    platform::setEnv(name, value);
    return *this;
  }
  ScopedEnv& unset(const std::string& name) {
    remember(name);
    platform::unsetEnv(name);
    return *this;
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    saved_[name] =
        platform::hasEnv(name) ? std::optional<std::string>(platform::getEnv(name)) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every variable the settings read, cleared, so a test starts from a known environment.
inline void clearAgentEnv(ScopedEnv& env) {
  for (const char* name :
       {"VORNA_CONFIG_DIR", "XDG_CONFIG_HOME", "APPDATA", "ProgramData", "VORNA_SERVER",
        "VORNA_HOSTNAME", "VORNA_AGENT_ID", "VORNA_AGENT_TOKEN", "VORNA_AGENT_SECRET",
        "VORNA_HEARTBEAT", "VORNA_STATE_DIR", "INVOCATION_ID", "XDG_CACHE_HOME", "LocalAppData",
        "VORNA_ENROLL_TOKEN", "VORNA_REQUIRE_SIGNATURE"}) {
    env.unset(name);
  }
}

// Points every configuration and state location below tmp, with a clean agent environment: the
// per-user directory tmp/user, the machine-wide one tmp/machine/vorna (both created), the home
// tmp/home and the cache tmp/cache (on Windows too).
inline void isolateConfig(ScopedEnv& env, const TempDir& tmp) {
  clearAgentEnv(env);
  env.set("HOME", tmp / "home");
  env.set("VORNA_CONFIG_DIR", tmp / "user");
  env.set("ProgramData", tmp / "machine");
  env.set("XDG_CACHE_HOME", tmp / "cache");
  env.set("LocalAppData", tmp / "cache");  // the cache directory on Windows
  std::filesystem::create_directories(tmp / "user");
  std::filesystem::create_directories(tmp / "machine/vorna");
}

}  // namespace vorna::testing
