// The operator's capability overlay: a JSON object whose keys correct or extend what discovery
// found. Each key is decoded on its own, so one mistyped key costs only its own field.
#include <algorithm>
#include <limits>

#include "cap/cap.h"
#include "platform/fs.h"

namespace vorna::cap {

namespace {

// Sorted keys: the overlay is merged into the record field by field, and the report is written
// from the record in its declared order, so the file's own key order is of no use.
using base::JsonMap;

// Null and other types leave a text as it was.
void setText(const JsonMap& v, std::string& out) {
  if (v.is_string()) out = v.get<std::string>();
}

// Only whole numbers that fit; a fraction or an out-of-range value leaves the field as it was.
void setInt(const JsonMap& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(u);
    }
  } else if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
  }
}

void setDouble(const JsonMap& v, double& out) {
  if (v.is_number()) out = v.get<double>();
}

std::string textElement(const JsonMap& v) {
  return v.is_string() ? v.get<std::string>() : "";
}

// An array replaces the list (a wrongly typed element becomes ""); null removes it.
void setTextList(const JsonMap& v, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) {
    out.reset();
  } else if (v.is_array()) {
    std::vector<std::string> list;
    list.reserve(v.size());
    for (const auto& item : v) list.push_back(textElement(item));
    out = std::move(list);
  }
}

Disk diskElement(const JsonMap& v) {
  Disk d;
  if (!v.is_object()) return d;
  if (auto it = v.find("mount"); it != v.end()) setText(*it, d.Mount);
  if (auto it = v.find("sizeGb"); it != v.end()) setDouble(*it, d.SizeGb);
  if (auto it = v.find("usedPct"); it != v.end()) setDouble(*it, d.UsedPct);
  return d;
}

// Entry by entry: named entries are set (null: absent; neither text nor null: ""), the others
// keep their values. Null for the whole key removes the map.
void mergeInterpreters(const JsonMap& v, std::optional<InterpreterMap>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (!v.is_object()) return;
  if (!out) out.emplace();
  for (const auto& [name, value] : v.items()) {
    if (value.is_null()) {
      (*out)[name] = std::nullopt;
    } else {
      (*out)[name] = textElement(value);
    }
  }
}

// Field by field; fields the object does not name keep their values. Null removes the facts.
void mergeFacts(const JsonMap& v, std::optional<Facts>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (!v.is_object()) return;
  if (!out) out.emplace();
  Facts& f = *out;
  auto field = [&](const char* key) -> const JsonMap* {
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  };
  if (auto* x = field("kernel")) setText(*x, f.Kernel);
  if (auto* x = field("cpus")) setInt(*x, f.CPUs);
  if (auto* x = field("memoryMb")) setInt(*x, f.MemoryMb);
  if (auto* x = field("uptimeSeconds")) setInt(*x, f.UptimeSeconds);
  if (auto* x = field("packageManager")) setText(*x, f.PackageManager);
  if (auto* x = field("containerRuntimes")) setTextList(*x, f.ContainerRuntimes);
  if (auto* x = field("user")) setText(*x, f.User);
  if (auto* x = field("disks")) {
    if (x->is_null()) {
      f.Disks.reset();
    } else if (x->is_array()) {
      std::vector<Disk> disks;
      disks.reserve(x->size());
      for (const auto& item : *x) disks.push_back(diskElement(item));
      f.Disks = std::move(disks);
    }
  }
}

}  // namespace

void ensureWorkflowV2(Capabilities& caps) {
  if (!caps.Capabilities) caps.Capabilities.emplace();
  auto& words = *caps.Capabilities;
  if (std::find(words.begin(), words.end(), "workflow_v2") == words.end()) {
    words.emplace_back("workflow_v2");
  }
}

Capabilities mergeCapabilities(const std::string& path, Capabilities snap) {
  if (path.empty()) return snap;
  auto text = platform::readFile(path, kMaxOverlayFile);
  if (!text) return snap;
  return mergeOverlay(*text, std::move(snap));
}

Capabilities mergeOverlay(std::string_view text, Capabilities snap) {
  // A file holding only null reads as an object without keys; duplicate keys: the last counts.
  auto overlay = base::parseObject(text);
  if (!overlay) return snap;
  const JsonMap& o = *overlay;
  auto member = [&](const char* key) -> const JsonMap* {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
  };

  if (auto* v = member("os")) setText(*v, snap.OS);
  if (auto* v = member("architecture")) setText(*v, snap.Architecture);
  if (auto* v = member("init")) setText(*v, snap.Init);
  if (auto* v = member("shells")) setTextList(*v, snap.Shells);
  if (auto* v = member("interpreters")) mergeInterpreters(*v, snap.Interpreters);
  if (auto* v = member("commands")) setTextList(*v, snap.Commands);
  if (auto* v = member("capabilities")) setTextList(*v, snap.Capabilities);
  ensureWorkflowV2(snap);
  if (auto* v = member("distribution")) setText(*v, snap.Distribution);
  if (auto* v = member("version")) setText(*v, snap.Version);
  if (auto* v = member("facts")) mergeFacts(*v, snap.Facts);
  return snap;
}

}  // namespace vorna::cap
