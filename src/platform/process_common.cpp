// The part of the process interface that is the same on every system: editing an environment
// block, with names compared as the system compares them (sameEnvName).
#include "platform/process.h"

namespace vorna::platform {

namespace {

// Whether entry ("NAME=value") is one for name.
bool isEntryFor(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry[name.size()] == '=' &&
         sameEnvName(entry.substr(0, name.size()), name);
}

}  // namespace

void removeEnvEntries(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& e) { return isEntryFor(e, name); });
}

void setEnvEntry(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  bool set = false;
  for (auto it = env.begin(); it != env.end();) {
    if (!isEntryFor(*it, name)) {
      ++it;
    } else if (!set) {
      *it = entry;
      set = true;
      ++it;
    } else {
      it = env.erase(it);
    }
  }
  if (!set) env.push_back(std::move(entry));
}

}  // namespace vorna::platform
