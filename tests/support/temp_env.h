// Test support: temporary directories and scoped environment changes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vorna::testing {

// A fresh directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorna-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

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
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }
  ScopedEnv& unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
    return *this;
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Every variable the settings read, cleared, so a test starts from a known environment.
inline void clearAgentEnv(ScopedEnv& env) {
  for (const char* name :
       {"VORNA_CONFIG_DIR", "XDG_CONFIG_HOME", "APPDATA", "ProgramData", "VORNA_SERVER",
        "VORNA_HOSTNAME", "VORNA_AGENT_ID", "VORNA_AGENT_TOKEN", "VORNA_AGENT_SECRET",
        "VORNA_HEARTBEAT", "VORNA_STATE_DIR", "INVOCATION_ID", "XDG_CACHE_HOME",
        "VORNA_ENROLL_TOKEN", "VORNA_REQUIRE_SIGNATURE"}) {
    env.unset(name);
  }
}

// Points every configuration and state location below tmp, with a clean agent environment: the
// per-user directory tmp/user, the machine-wide one tmp/machine/vorna (both created), the home
// tmp/home and the cache tmp/cache.
inline void isolateConfig(ScopedEnv& env, const TempDir& tmp) {
  clearAgentEnv(env);
  env.set("HOME", tmp / "home");
  env.set("VORNA_CONFIG_DIR", tmp / "user");
  env.set("ProgramData", tmp / "machine");
  env.set("XDG_CACHE_HOME", tmp / "cache");
  std::filesystem::create_directories(tmp / "user");
  std::filesystem::create_directories(tmp / "machine/vorna");
}

}  // namespace vorna::testing
